// The mandate info line of mandate PDFs: the comment line "%%SEPA " plus the
// Base64 of the MandateInfo JSON record, directly before the last
// "startxref" line. Read and rewritten under the file's LockFile; other
// processes and stored files rely on this exact format and lock protocol.
//
// MandateInfo members as the mandate store writes them: mref, signed,
// recurrent, b2b, cid, created, modified, executed, closed, creditor, debtor
// (party records: iban, bic, name, country, city, postcode, street,
// ultimate_name). Neither reader nor writer checks, adds or drops members.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::sepa {
class MandateInfo;
}

// Put into a JSON value, a record is the JSON value it is. Without this the
// value's converting constructor would take a record for a container of its
// members.
NLOHMANN_JSON_NAMESPACE_BEGIN
template <>
struct adl_serializer<kestrum::sepa::MandateInfo> {
  static void to_json(ordered_json& json, const kestrum::sepa::MandateInfo& record);
};
NLOHMANN_JSON_NAMESPACE_END

namespace kestrum::sepa {

// A mandate record: a JSON value whose parse() reads text as the line of a
// mandate PDF is read, so that a record given as text refuses what a file's
// record does.
class MandateInfo : public nlohmann::ordered_json {
 public:
  using nlohmann::ordered_json::ordered_json;
  MandateInfo(const nlohmann::ordered_json& value) : nlohmann::ordered_json(value) {}
  MandateInfo(nlohmann::ordered_json&& value) : nlohmann::ordered_json(std::move(value)) {}

  // parse_json's reading and errors (JSONDecodeError "number out of range"
  // at a number the record could not keep).
  KESTRUM_API static MandateInfo parse(std::string_view text);
  // The same for the text the library made of the caller's record (json.dumps
  // of a dict): a number it could not keep is named by its keys ("number out
  // of range at ['amount']"), not by a line and column of that text.
  KESTRUM_API static MandateInfo parse_made(std::string_view text);
};

struct SepaInfo {
  MandateInfo record;  // an empty object when the file carries no line
  std::string title;   // last document title (UTF-8), "" when none
};

// Reads the record (and the document title). RuntimeError "no valid pdf
// file" for a file that is no PDF or has no place for the line; for a line
// that is not Base64 of ASCII JSON the decoders' errors (BinasciiError,
// UnicodeDecodeError, JSONDecodeError); LockFile's errors.
KESTRUM_API MandateInfo get_sepa_info(const std::string& path);
KESTRUM_API SepaInfo get_sepa_info_with_title(const std::string& path);

// Replaces the line (or inserts it before the terminator that precedes
// "startxref"). The file changes by exactly the length difference of the
// line; a failing call leaves it unchanged (the new file is written beside
// it and renamed over it).
KESTRUM_API void set_sepa_info(const std::string& path, const MandateInfo& data);

// The same rules on PDF bytes the caller already holds (under the file's
// lock, for a read-change-write of a stored record, or before a file is
// written at all): the record and title, and the bytes with the line
// replaced or inserted. Same failures as above.
KESTRUM_API SepaInfo parse_sepa_info(std::string_view pdf);
KESTRUM_API std::string put_sepa_info(std::string_view pdf, const MandateInfo& data);

}  // namespace kestrum::sepa

inline void nlohmann::adl_serializer<kestrum::sepa::MandateInfo>::to_json(ordered_json& json,
                                                                         const kestrum::sepa::MandateInfo& record) {
  json = static_cast<const ordered_json&>(record);
}
