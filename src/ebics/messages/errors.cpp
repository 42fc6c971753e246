/*
 * Builds the messages of the return-code errors and stores what each error carries. Technical and
 * functional errors both go through message_for, each with its own table, so a code is named from
 * the table of its kind. The report text is kept unchanged beside the chosen message.
 */
#include "ebics/messages/errors.hpp"

#include "ebics/setup/setup.hpp"

namespace kestrum::ebics {

namespace {

// Chooses in three steps. A non-empty report text wins, and an empty one counts as none. Next
// comes the code's name from the table. Last is a fallback naming the number: code 12345 absent
// from the table gives "Unknown error (12345)".
std::string message_for(std::span<const ReturnCode> table, int code, const std::optional<std::string>& message) {
  if (message && !message->empty()) return *message;
  if (const char* name = return_code_name(table, code)) return name;
  return "Unknown error (" + std::to_string(code) + ")";
}

}  // namespace

EbicsVerificationError::~EbicsVerificationError() = default;

EbicsReturnCodeError::EbicsReturnCodeError(int code, std::optional<std::string> report_text, std::string message)
    : Error(message), code_(code), report_text_(std::move(report_text)) {}
EbicsReturnCodeError::~EbicsReturnCodeError() = default;

EbicsTechnicalError::EbicsTechnicalError(int code, std::optional<std::string> report_text)
    : EbicsReturnCodeError(code, report_text, technical_error_message(code, report_text)) {}
EbicsTechnicalError::~EbicsTechnicalError() = default;

EbicsFunctionalError::EbicsFunctionalError(int code, std::optional<std::string> report_text)
    : EbicsReturnCodeError(code, report_text, functional_error_message(code, report_text)) {}
EbicsFunctionalError::~EbicsFunctionalError() = default;

std::string technical_error_message(int code, const std::optional<std::string>& message) {
  return message_for(technical_return_codes(), code, message);
}

std::string functional_error_message(int code, const std::optional<std::string>& message) {
  return message_for(functional_return_codes(), code, message);
}

DryRunStop::DryRunStop(std::string rendered) : Error("dry run"), rendered_(std::move(rendered)) {}
DryRunStop::~DryRunStop() = default;

}  // namespace kestrum::ebics
