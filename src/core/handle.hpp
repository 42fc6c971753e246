// Owning handles of C library objects: a std::unique_ptr whose deleter calls
// the library's own free function. Every C resource the library holds is
// owned through one, so no code frees one by hand on some paths and forgets
// it on others.
//
//   using Doc = Handle<xmlFreeDoc>;               // std::unique_ptr<xmlDoc, ...>
//   Doc doc(xmlCopyDoc(base, 0));
//   Handle<deflateEnd> guard(&stream);            // ends a stream on the stack
//   Handle<openssl_free, char> text(BN_bn2dec(n));  // a pointee other than the parameter's
//
// Free is a function (not a macro) taking the pointer; a free function that
// wants more (pixDestroy's Pix**, OPENSSL_free's file and line) gets a
// one-line wrapper beside the handle's alias.
#pragma once
#include <memory>
#include <type_traits>

namespace kestrum {

namespace detail {
// What a free function takes a pointer to (deduced from the function, not
// from its type: attributes such as nonnull on that type would be dropped
// with a warning).
template <class R, class T>
T* freed_by(R (*)(T*));
}  // namespace detail

// Calls Free on the pointer; null is never passed on.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};

// The owner of a T that Free releases; T is what Free takes a pointer to
// unless given.
template <auto Free, class T = std::remove_pointer_t<decltype(detail::freed_by(Free))>>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace kestrum
