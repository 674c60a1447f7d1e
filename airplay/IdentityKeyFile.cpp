/*
 * Keeps a receiver's long-term key alive between runs by storing its seed in a file. readSeed
 * opens and checks the file and sorts the outcome into a SeedStatus; load_or_create_identity uses
 * that status to decide between using the stored seed, replacing the file and leaving it alone.
 * New seeds go through write_identity_seed, which finishes a temporary file completely before
 * renaming it over the path. Seed copies held in local buffers are wiped as soon as the key object
 * or the file has taken them over.
 */
#include "airplay/IdentityKeyFile.h"

#include <QDebug>
#include <QString>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmarinth {

namespace {

constexpr size_t kSeedSize = crypto::kEd25519KeySize;

// The outcome decides what may happen to the file: Missing and NotAKey let load_or_create_identity
// write a new one, Unreadable forbids it.
enum class SeedStatus {
    Ok,
    Missing,    // no file
    NotAKey,    // wrong size, not a regular file, or a symbolic link
    Unreadable, // exists but cannot be opened or read
};

QString qpath(const std::string &path) { return QString::fromUtf8(path.data(), qsizetype(path.size())); }

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// A read may deliver less than was asked: after 20 of 32 bytes the next call asks for 12 at out +
// 20. End of file before size bytes counts as failure, which catches a file shortened after its
// size was checked.
bool readFully(int fd, uint8_t *out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Same loop as readFully. A write that returns 0 is a failure too, so the loop cannot spin without
// progress.
bool writeFully(int fd, const uint8_t *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Fills seed only for Ok, and sets detail for each status except Ok and Missing. Type and size are
// checked with fstat on the open descriptor, so the file examined is the one that is read, even if
// the path is replaced in between.
SeedStatus readSeed(const std::string &path, crypto::Bytes &seed, QString *detail)
{
    // O_NONBLOCK: a FIFO at the path must not hang the start-up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return SeedStatus::Missing;
        // O_NOFOLLOW makes open fail this way when the last path component is a link; links among
        // the parent directories are still followed.
        if (error == ELOOP) {
            *detail = QStringLiteral("is a symbolic link");
            return SeedStatus::NotAKey;
        }
        *detail = errnoText(error);
        return SeedStatus::Unreadable;
    }
    struct stat info {};
    SeedStatus status = SeedStatus::Ok;
    if (::fstat(fd, &info) != 0) {
        *detail = errnoText(errno);
        status = SeedStatus::Unreadable;
    } else if (!S_ISREG(info.st_mode)) {
        *detail = QStringLiteral("is not a regular file");
        status = SeedStatus::NotAKey;
    } else if (info.st_size != off_t(kSeedSize)) {
        *detail = QStringLiteral("holds %1 bytes, not %2").arg(qint64(info.st_size)).arg(kSeedSize);
        status = SeedStatus::NotAKey;
    } else {
        seed.assign(kSeedSize, 0);
        if (!readFully(fd, seed.data(), kSeedSize)) {
            *detail = QStringLiteral("read failed");
            // Wipe before clear: afterwards size() is 0 and the wipe would cover nothing.
            OPENSSL_cleanse(seed.data(), seed.size());
            seed.clear();
            status = SeedStatus::Unreadable;
        }
    }
    ::close(fd);
    return status;
}

} // namespace

std::optional<crypto::Bytes> read_identity_seed(const std::string &path)
{
    crypto::Bytes seed;
    QString detail;
    if (readSeed(path, seed, &detail) != SeedStatus::Ok)
        return std::nullopt;
    return seed;
}

// seed must point at 32 readable bytes. The order is what makes the write atomic: content and mode
// are complete and flushed under the temporary name before the rename shows them at path.
bool write_identity_seed(const std::string &path, const uint8_t *seed)
{
    const auto fail = [&](const QString &reason) {
        qWarning().noquote() << QStringLiteral("AirPlayDiscovery: could not write identity key file %1: %2")
                                    .arg(qpath(path), reason);
        return false;
    };
    // Path and string operations can throw; the catch below turns that into a logged false.
    try {
        const std::filesystem::path target(path);
        const std::filesystem::path parent = target.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec)
                return fail(QString::fromStdString(ec.message()));
        }

        // mkostemp creates the file with mode 0600 and O_EXCL, so it is
        // always a new regular file of our own; rename then replaces the
        // path itself (a symbolic link there is replaced, never followed).
        std::string temp = path + ".XXXXXX";
        // mkostemp overwrites the six X characters in place, so from here on temp holds the real
        // name that unlink and rename need.
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0)
            return fail(errnoText(errno));
        // For failures while fd is open. The callers' errnoText(errno) argument is evaluated
        // before the body runs, so close and unlink cannot change the error that gets reported.
        const auto discard = [&](const QString &reason) {
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(reason);
        };
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            return discard(errnoText(errno));
        if (!writeFully(fd, seed, kSeedSize))
            return discard(errnoText(errno));
        // Without the flush a crash soon after the rename could leave the new name pointing at
        // data that never reached the disk.
        if (::fsync(fd) != 0)
            return discard(errnoText(errno));
        // close can report a late write error. The descriptor must not be closed a second time, so
        // this path unlinks by itself instead of calling discard.
        if (::close(fd) != 0) {
            const int error = errno;
            ::unlink(temp.c_str());
            return fail(errnoText(error));
        }
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            const int error = errno;
            ::unlink(temp.c_str());
            return fail(errnoText(error));
        }
        // Make the rename itself durable; failing here loses nothing written.
        const std::string dir = parent.empty() ? std::string(".") : parent.string();
        const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
        return true;
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

crypto::PKeyPtr load_or_create_identity(const std::string &path)
{
    crypto::Bytes seed;
    QString detail;
    const SeedStatus status = readSeed(path, seed, &detail);
    if (status == SeedStatus::Ok) {
        try {
            crypto::PKeyPtr key = crypto::ed25519_key_from_seed(seed.data());
            OPENSSL_cleanse(seed.data(), seed.size());
            return key;
        } catch (const std::exception &) {
            // The status is still Ok here, so the code below warns with this detail and replaces
            // the file.
            OPENSSL_cleanse(seed.data(), seed.size());
            detail = QStringLiteral("holds a seed OpenSSL refuses");
        }
    }

    crypto::PKeyPtr key = crypto::ed25519_generate();
    crypto::Bytes fresh = crypto::ed25519_get_seed(key.get());
    if (status == SeedStatus::Unreadable) {
        // Never replace a file we cannot read: it may be the real identity.
        qWarning().noquote() << QStringLiteral("AirPlayDiscovery: identity key file %1 cannot be read (%2); "
                                               "using a temporary identity for this run")
                                    .arg(qpath(path), detail);
    } else {
        if (status != SeedStatus::Missing)
            qWarning().noquote() << QStringLiteral("AirPlayDiscovery: identity key file %1 %2; generating a new identity")
                                        .arg(qpath(path), detail);
        // The result is not needed: a failure has already been logged, and key is valid either
        // way.
        write_identity_seed(path, fresh.data());
    }
    OPENSSL_cleanse(fresh.data(), fresh.size());
    return key;
}

} // namespace velmarinth
