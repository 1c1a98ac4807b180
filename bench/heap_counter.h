// Peak heap of a piece of work, counted over the whole malloc family (see
// heap_counter.cpp). Link heap_counter.cpp into the benchmark that uses it.
#pragma once

namespace motorcal::bench {

/// Starts a measurement: the peak is reset to the bytes live now, which are
/// returned.
long long heap_start();

/// Bytes held at the peak since heap_start() returned start.
long long heap_peak_since(long long start);

}  // namespace motorcal::bench
