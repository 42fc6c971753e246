// Long native work on large data in short slices, with the exit gate's
// checkpoint after each: a process that ends while a thread codes or hashes
// a large document waits for one slice, not for the whole of it, and the
// thread enters nothing after the last slice once the process is ending.
//
//   for_each_slice(data.size(), [&](size_t at, size_t n) { update(data.data() + at, n); });
//   sliced([&] { ...one bounded step...; return done; });  // a stream that decides its own steps
//   append_sliced(out, large);  // a copy of many megabytes
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/exit_gate.hpp"

namespace kestrum {

// Input bytes of one slice: some milliseconds of the slowest step (zlib at
// its default level), and large enough that the steps cost nothing more. A
// whole number of AES blocks.
inline constexpr size_t kSliceSize = size_t(1) << 20;

// Runs step() until it returns true, with a checkpoint after each run.
template <class Step>
void sliced(Step&& step) {
  bool done = false;
  while (!done) {
    done = step();
    exit_gate::checkpoint();
  }
}

// Calls step(at, n) for the consecutive slices [at, at + n) of [0, size), of
// `slice` bytes each but the last. Empty data is one empty slice, so that a
// stream's closing step still runs.
template <class Step>
void for_each_slice(size_t size, Step&& step, size_t slice = kSliceSize) {
  size_t at = 0;
  sliced([&] {
    const size_t n = std::min(slice, size - at);
    step(at, n);
    at += n;
    return at == size;
  });
}

// out += piece, a slice at a time, with a checkpoint after each.
inline void append_sliced(std::string& out, std::string_view piece) {
  for_each_slice(piece.size(), [&](size_t at, size_t n) { out.append(piece.substr(at, n)); });
}

}  // namespace kestrum
