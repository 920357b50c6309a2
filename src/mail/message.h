// Internal to the mail module: address checks and the RFC 5322 / MIME text
// of an outgoing message. Pure functions, no I/O besides the random source,
// so they own nothing and may be called from any thread; failures are
// Results whose text is for the person who typed the address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane::mail::detail {

// An addr-spec (user@domain) as it may appear in MAIL FROM, RCPT TO and the
// To header. The error describes what is wrong, for the user to fix it.
Result<void> check_address(std::string_view address);

// The SMTP server name goes into the connection URL and is the name the
// certificate is checked against, so only a host name or an IP address passes.
Result<void> check_server_name(std::string_view host);

struct Attachment {
  std::string name;
  std::string content_type;
  std::string bytes;
};

struct Message {
  std::string from_address;  // already checked with check_address
  std::vector<std::string> to;
  std::string subject;
  std::string body_text;
  std::vector<Attachment> attachments;
};

// The Subject header value: plain when it is safe printable ASCII, otherwise
// RFC 2047 encoded words. CR and LF therefore never reach the header section
// as line breaks; they survive only inside the encoding.
std::string encode_subject(std::string_view subject);

// The complete message text with CRLF line ends, ready for the DATA phase.
std::string render(const Message& message);

// The body text: the notes, two line feeds and the standard sentence, or the
// sentence alone when the notes hold nothing but white space.
std::string body_text(const std::string& notes);

}  // namespace corvane::mail::detail
