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

namespace {

// Made before any call, so that raising a memory failure needs no memory: a
// copy shares the message, and the runtime takes the exception object from
// its emergency pool when the heap is exhausted.
const BrovikError outOfMemoryError(errors::outOfMemory.code, errors::outOfMemory.text);
const std::exception_ptr outOfMemoryPointer = std::make_exception_ptr(outOfMemoryError);

}  // namespace

std::exception_ptr outOfMemoryException() noexcept { return outOfMemoryPointer; }

void raise(const ErrorEntry& entry) {
    if (entry.code == ErrorCode::outOfMemory) throw outOfMemoryError;
    throw BrovikError(entry.code, entry.text);
}

void raise(const ErrorEntry& entry, const std::string& detail) {
    throw BrovikError(entry.code, entry.text + detail);
}

}  // namespace brovik
