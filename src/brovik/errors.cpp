#include "brovik/errors.h"

namespace brovik {

ErrorCode codeOfMessage(std::string_view message) {
    for (const ErrorEntry& entry : errors::table) {
        const std::string_view text = entry.text;
        if (entry.takesDetail ? message.size() > text.size() && message.starts_with(text) : message == text)
            return entry.code;
    }
    return ErrorCode::internal;
}

BrovikError::BrovikError(const std::string& message) : BrovikError(codeOfMessage(message), message) {}

BrovikError::BrovikError(const char* message) : BrovikError(std::string(message)) {}

BrovikError::BrovikError(ErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}

void raise(const ErrorEntry& entry) { throw BrovikError(entry.code, entry.text); }

void raise(const ErrorEntry& entry, const std::string& detail) {
    throw BrovikError(entry.code, entry.text + detail);
}

}  // namespace brovik
