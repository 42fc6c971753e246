// The errors of an exchange with an EBICS bank: an answer whose
// authentication signature does not hold, and error return codes in an
// answer's header (technical) or body (functional). The return-code errors
// carry the code and a message: the bank's report text, else the code's
// constant name, else "Unknown error (<code>)".
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::ebics {

class KESTRUM_API EbicsVerificationError : public Error {
 public:
  using Error::Error;
  ~EbicsVerificationError() override;
};

class KESTRUM_API EbicsReturnCodeError : public Error {
 public:
  int code() const { return code_; }
  // The report text as the answer gave it (nullopt when it had none); what()
  // is the message chosen from it.
  const std::optional<std::string>& report_text() const { return report_text_; }
  ~EbicsReturnCodeError() override;

 protected:
  EbicsReturnCodeError(int code, std::optional<std::string> report_text, std::string message);

 private:
  int code_;
  std::optional<std::string> report_text_;
};

class KESTRUM_API EbicsTechnicalError : public EbicsReturnCodeError {
 public:
  explicit EbicsTechnicalError(int code, std::optional<std::string> report_text = std::nullopt);
  ~EbicsTechnicalError() override;
};

class KESTRUM_API EbicsFunctionalError : public EbicsReturnCodeError {
 public:
  explicit EbicsFunctionalError(int code, std::optional<std::string> report_text = std::nullopt);
  ~EbicsFunctionalError() override;
};

// The message of a return-code error: `message` when it is given and not
// empty, else the constant's name from the error's table, else
// "Unknown error (<code>)".
KESTRUM_API std::string technical_error_message(int code, const std::optional<std::string>& message);
KESTRUM_API std::string functional_error_message(int code, const std::optional<std::string>& message);

// Raised by sending while the client's dry-run switch is on: carries the
// rendered request instead of sending it (Python sees SystemExit with the
// bytes as its argument).
class KESTRUM_API DryRunStop : public Error {
 public:
  explicit DryRunStop(std::string rendered);
  ~DryRunStop() override;
  const std::string& rendered() const { return rendered_; }

 private:
  std::string rendered_;
};

}  // namespace kestrum::ebics
