#include "pdf/document.hpp"
namespace kestrum::pdf {
std::vector<std::string> Document::append_text(std::string_view, std::string_view, double, std::string_view, double) { return {}; }
void Document::code39(std::string_view, double, double, double, double, bool) {}
}
