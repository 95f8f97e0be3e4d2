#pragma once
// Sending a composed mail over SMTP: implicit TLS on port 465, STARTTLS whenever the server offers
// it, the server's certificate checked against its host name, and a password sent readable (LOGIN,
// PLAIN) only over TLS or to a server on this host.

#include <chrono>
#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "internal/mailing/message.h"

namespace corvik::mailing {

struct SmtpOptions {
  std::string server;  // "host:port"
  std::string username;
  std::string password;
  std::string caFile;  // trusted certificates; empty: the system's
  std::chrono::seconds connectTimeout{10};
  // Bounds each read and write of the session, so a server that stops answering cannot hold the
  // mail job for good.
  std::chrono::seconds ioTimeout{300};
};

// Sends `message` to the addresses of its To header (each once), from the address of its From
// header. Logs "Cannot send message" (or the settings' failures) at error level.
Status transmitMessage(const SmtpOptions& opts, const std::string& fromName,
                       const std::string& fromAddress, const std::vector<std::string>& to,
                       const Message& message);

// The mechanism chosen from the server's list: CRAM-MD5, else LOGIN when PLAIN is not offered,
// else PLAIN; empty when the server offers none of them.
std::string chooseAuthMechanism(const std::vector<std::string>& offered);

}  // namespace corvik::mailing
