#pragma once

#include <Base/Result.h>

#include <optional>
#include <string>

namespace ostral::supabase {

// Why a backend call failed. Every call of the client reports failures as values of this type;
// none throws.
struct Error {
    enum class Kind {
        transport,      // no answer: connection refused, reset, name not resolved, TLS
        api,            // the server answered with an error (status, code and message filled in)
        decoding,       // the server's answer could not be read
        sessionMissing, // the call needs a signed-in session and there is none
        timedOut,       // no answer within the allowed time
        cancelled,      // the caller gave up, or the client was closed
    };

    Kind kind = Kind::transport;
    // The HTTP status when the server answered (0 otherwise).
    unsigned status = 0;
    // The server's own error code: a SQLSTATE such as "23505", a PostgREST code such as
    // "PGRST116", or an auth code such as "invalid_credentials". Empty when there is none.
    std::string code;
    std::string message;
    std::optional<std::string> details;
    std::optional<std::string> hint;

    // One line for logs and messages: the message, then the code and status where known.
    std::string description() const;

    bool operator==(const Error&) const = default;
};

// A value or the error that prevented it (Result<void>: success or an error). A failure is built
// straight from the error, `return error;`, since an Error is never taken for a value.
template <typename T>
using Result = ostral::Result<T, Error>;

} // namespace ostral::supabase
