#pragma once
// The exceptions of the REST client. Thrown by value and caught by reference
// on the thread that made the call; callers turn them into readable
// messages. status 0 means no HTTP status came back at all (refused, TLS
// failure, no answer in time): such a failure says nothing about the
// account, so nobody signs in, out or deletes anything because of one.

#include <QJsonObject>
#include <QString>

#include <stdexcept>

namespace velmarinth::Auth {

class ApiError : public std::runtime_error {
public:
    ApiError(int status, const QString &message, const QJsonObject &body = {})
        : std::runtime_error(message.toStdString())
        , status(status)
        , message(message)
        , body(body)
    {
    }

    int status;
    QString message;
    QJsonObject body;
};

class AuthenticationError : public ApiError {
public:
    explicit AuthenticationError(const QString &message)
        : ApiError(401, message)
    {
    }
};

class InsufficientTokensError : public ApiError {
public:
    explicit InsufficientTokensError(const QString &message)
        : ApiError(402, message)
    {
    }
};

} // namespace velmarinth::Auth
