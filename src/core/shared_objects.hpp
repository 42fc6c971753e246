// The lock of objects that callers may use from several threads at once:
// accounts, payment documents, mandates, the mandate store and DATEV file
// sets. Long work that only reads such objects (rendering a payment file,
// writing DATEV files, issuing mandate forms) may run beside the caller's
// other threads; it holds this lock shared, and every change to those
// objects holds it exclusively, so that no change lands in the middle of it.
#pragma once
#include <shared_mutex>

#include "core/errors.hpp"

namespace kestrum {

KESTRUM_API std::shared_mutex& shared_objects_lock();

}  // namespace kestrum
