# Decides whether the Python module is built: defines MOTORCAL_BUILD_PYTHON
# (default ON for a top-level build when pybind11 and a Python with its
# development files are found) and finds both. Included by python/ and by
# tests/python/ (which is configured first), so it must stay idempotent.

# Debian's interpreter is the one python3-numpy and python3-dev belong to;
# a python3 earlier on PATH (pyenv, a virtualenv) may lack both.
if(NOT DEFINED Python_EXECUTABLE AND NOT DEFINED PYTHON_EXECUTABLE
   AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter for the motorcal module")
endif()
if(DEFINED Python_EXECUTABLE AND NOT DEFINED PYTHON_EXECUTABLE)
  set(PYTHON_EXECUTABLE "${Python_EXECUTABLE}" CACHE FILEPATH "Python interpreter (pybind11's name)")
endif()

# Finding Python first puts pybind11 in its FindPython mode, which honours
# Python_EXECUTABLE.
find_package(Python 3.8 COMPONENTS Interpreter Development.Module QUIET)
if(Python_FOUND)
  find_package(pybind11 2.6 CONFIG QUIET)
endif()

if(MOTORCAL_MASTER_PROJECT AND Python_FOUND AND pybind11_FOUND)
  set(_motorcal_python_default ON)
else()
  set(_motorcal_python_default OFF)
endif()
option(MOTORCAL_BUILD_PYTHON "Build the motorcal Python module (pybind11, numpy)"
       ${_motorcal_python_default})
