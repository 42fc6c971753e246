// The duplicate guard of uploads: the digests of order data uploaded
// recently, and the claims of the uploads in progress, shared by every
// client of a process.
//
//   UploadClaim claim(recent_uploads(), digest, wait);   // may wait, or refuse
//   ... the initialisation: claim.set_order_id(id);
//   claim.set_may_be_at_bank(true);                      // the last segment goes out
//   ... claim.commit();                                  // the bank took it
//
// An upload of data another thread is uploading waits for that upload to
// end, and then goes by how it ended: completed, the data is a recent upload
// and refused; known not to be at the bank, the waiter takes the claim and
// goes out; ended without an answer after its last segment went out, the
// bank may hold it and the waiter is refused, since sending it again may pay
// twice.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.hpp"

namespace kestrum::ebics {

// The digests of order data uploaded recently: 40 lower-case hex digits
// each, oldest first, at most kRecentUploads after an upload.
inline constexpr size_t kRecentUploads = 100;

class KESTRUM_API RecentUploads {
 public:
  virtual ~RecentUploads();
  virtual bool contains(const std::string& digest) const = 0;
  // Appends the digest and drops the oldest one when the store then holds
  // more than kRecentUploads.
  virtual void add(const std::string& digest) = 0;
};

// The process's store, held in memory only.
KESTRUM_API RecentUploads& recent_uploads();

// Marks the calling thread as inside a transaction of a client (it holds
// that client's turn) from enter to leave; calls nest.
KESTRUM_API void enter_transaction() noexcept;
KESTRUM_API void leave_transaction() noexcept;

// The guard's hold on the digest of one upload while it runs. Taking it
// claims the digest among the uploads in progress in the process, then
// tests it against the recent uploads: ValueError "document already
// uploaded" when it is one.
//
// When another thread holds the claim, this one waits (through `wait`) for
// that upload to end: completed, the digest is a recent upload; not at the
// bank, the claim is taken; outcome unknown, ValueError (unknown_outcome).
// A thread that holds a client's turn or a claim never waits: it is refused
// at once (ValueError "an upload of the same data is in progress on another
// thread"), so that no wait for a claim can close a cycle (see the .cpp).
// The thread that holds the claim already (an upload started inside the
// upload, from a log handler) is refused with "document already uploaded".
//
// commit() makes the digest a recent upload. A claim that ends uncommitted
// (the upload failed) is let go, so that the same data may be sent again at
// once; its waiters learn whether the bank may hold it.
//
// In a child of fork() the uploads its parent had in progress never end:
// their data is refused there at once (unknown outcome).
class KESTRUM_API UploadClaim {
 public:
  // Waits at most `slice` for the upload in progress to end; true once it has.
  using Ended = std::function<bool(std::chrono::milliseconds slice)>;
  // Calls `ended` until it answers true; what it throws ends the wait, and
  // the claim is not taken.
  using Wait = std::function<void(const Ended& ended)>;

  UploadClaim(RecentUploads& recent, std::string digest, const Wait& wait);
  ~UploadClaim();
  UploadClaim(const UploadClaim&) = delete;
  UploadClaim& operator=(const UploadClaim&) = delete;

  // The order id the bank gave, named to the waiters should the outcome be
  // unknown.
  void set_order_id(const std::string& id);
  // Whether the bank may hold the order should the upload end uncommitted:
  // false until its last segment goes out.
  void set_may_be_at_bank(bool value);
  void commit();

  struct State;

 private:
  void release(bool completed) noexcept;

  RecentUploads& recent_;
  std::string digest_;
  std::shared_ptr<State> state_;  // none while not held
};

// The message of an upload refused because the same data's upload on
// another thread (or in the parent process) ended without an answer.
KESTRUM_API std::string unknown_outcome(const std::optional<std::string>& order_id);

}  // namespace kestrum::ebics
