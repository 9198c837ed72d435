#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class Request;
}

namespace quil::service {

// The pieces of the support form's HTTP exchange: the posted form, the cookie the form page
// set, and text placed into its HTML.
namespace web_form {

// The fields of an "application/x-www-form-urlencoded" body ("+" is a space, "%XX" a byte; a
// field without "=" is empty). Nothing for a malformed escape or a field given twice, since
// two values of one field leave it unclear which one was meant.
std::optional<std::map<std::string, std::string>> parse(std::string_view body);

// The value of the one cookie `name` among the request's Cookie headers; nothing when it
// carries none, or several.
std::optional<std::string> cookie(const httplib::Request& request, std::string_view name);

std::string escapeHtml(std::string_view text);

}  // namespace web_form

}  // namespace quil::service
