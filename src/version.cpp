/*
 * Hands callers the version text fixed when the library is compiled.
 */
#include "motorcal/motorcal.h"

const char* GetMotorcalVersion() { return MOTORCAL_VERSION_STRING; }
