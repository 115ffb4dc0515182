#pragma once
#include "base/module_error.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace config {

// A document that is not valid TOML or not valid settings: the position, the offending
// line with a marker under the fault, and the message.
class ParseError {
public:
  ParseError(std::size_t line, std::size_t column, std::string message, std::string text)
      : line_(line), column_(column), message_(std::move(message)), text_(std::move(text)) {}

  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  const std::string& message() const { return message_; }

  std::string display() const { return text_; }
  std::vector<std::string> causes() const { return {}; }

private:
  std::size_t line_;
  std::size_t column_;
  std::string message_;
  std::string text_;
};

struct ErrorKinds {
  // The file exists but cannot be read as text.
  struct Read {
    std::filesystem::path path;
    std::string cause;
  };
  // Its text is not valid settings.
  struct Parse {
    std::filesystem::path path;
    ParseError cause;
  };
  // Making the directory or writing the temporary file failed.
  struct Io {
    std::error_code error;
  };
  // Putting the new file in place failed.
  struct Write {
    std::filesystem::path path;
    std::error_code error;
  };
  // The lock file beside the settings file cannot be opened or locked.
  struct Lock {
    std::filesystem::path path;
    std::error_code error;
  };
  using Variant = std::variant<Read, Parse, Io, Write, Lock>;
};

// The error of loading or saving the settings file.
class Error : public base::ModuleErrorBase<ErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;

  std::string display() const;
  std::vector<std::string> causes() const;
};

}  // namespace config
