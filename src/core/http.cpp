#include "core/http.hpp"

namespace kestrum::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    r->headers.clear();
    r->header_block.clear();
    // "HTTP/1.1 404 Not Found": the text after the code.
    std::string_view rest = trim(line);
    size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    sp = rest.find(' ');
    r->reason = std::string(sp == std::string_view::npos ? std::string_view() : trim(rest.substr(sp + 1)));
    return line.size();
  }
  r->header_block.append(line);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    r->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Response*>(user);
  size_t n = size * count;
  if (r->body.size() + n > r->max_body) {
    r->too_large = true;
    return 0;  // ends the transfer
  }
  r->body.append(data, n);
  return n;
}

}  // namespace

Curl new_handle() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return Curl(ready ? curl_easy_init() : nullptr);
}

std::string scheme_of(std::string_view url) {
  size_t sep = url.find("://");
  std::string scheme(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

void collect(CURL* h, Response& r) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
}

}  // namespace kestrum::http
