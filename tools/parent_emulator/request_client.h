// One request per connection, as the parent application talks to the helper.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The request line as sent: a JSON object gets "authToken" and "requestId"
// filled in where it has none; any other text is sent as it is.
std::string CompleteRequest(const std::string& text, const std::string& authToken, int number);

// A connected stream socket to the helper, or -1 with the error.
int ConnectToHelper(const std::filesystem::path& socketPath, std::string& error);

// Connects, sends the line and reads until the helper closes the
// connection. The response line, empty when the helper closed it unanswered;
// nothing when the connection failed.
std::optional<std::string> SendRequest(const std::filesystem::path& socketPath, const std::string& line,
                                       std::string& error);
