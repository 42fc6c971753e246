// Buffers for key material: their storage is wiped before it is given back,
// so private key bytes, passphrases and transaction keys do not linger in
// freed memory.
#pragma once
#include <openssl/crypto.h>

#include <cstddef>
#include <new>
#include <string_view>
#include <vector>

namespace kestrum::ebics {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

// A byte string whose storage is wiped when freed (vector: no small-buffer
// copy inside the object that would escape the wipe).
class Secret : public std::vector<unsigned char, WipingAllocator<unsigned char>> {
 public:
  using vector::vector;
  explicit Secret(std::string_view bytes) : vector(bytes.begin(), bytes.end()) {}
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
  const char* chars() const { return reinterpret_cast<const char*>(data()); }
};

}  // namespace kestrum::ebics
