/*
 * Finds out why a configured certificate file cannot serve and words the answer for the user. The
 * path is opened, its kind is checked and its beginning is searched for a PEM header; the first
 * step that fails supplies the reason. That reason is then wrapped in one message with the path
 * and a place to find a readable copy.
 */
#include "platform/gtk/ca_file_check.h"

#include "base/language.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvo {
namespace {

// Appears only in the advice to the user; nothing here opens it.
constexpr const char* published = "/etc/morvo-team-server/ca.pem";

// The reason in the program's language; the system's own text for the rare ones.
std::string reason(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return L("no tienes permiso para leerlo", "you are not allowed to read it");
    case ENOENT:
    case ENOTDIR:
        return L("no existe", "it does not exist");
    case EISDIR:
        return L("es una carpeta", "it is a folder");
    default:
        return std::strerror(error);
    }
}

} // namespace

std::string CaFileCheck::title() {
    return L("No se puede usar el archivo de certificados (caFile)",
             "The certificate file (caFile) cannot be used");
}

std::optional<std::string> CaFileCheck::problem(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    // Stays empty as long as no step fails, and the end of the function takes an empty reason as
    // success.
    std::string why;
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang the program's start;
    // with it the open returns and the file type test below turns the pipe away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0) {
        why = reason(errno);
    } else if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // Opening a folder read-only succeeds, so the folder text is chosen here from the mode
        // rather than from open's errno.
        why = reason(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        why = L("no es un archivo", "it is not a file");
    } else {
        // A certificate file is small; the mark is looked for in its first megabyte.
        std::string head(1 << 20, '\0');
        // The buffer is cut to the bytes read: a 1200-byte file is searched in 1200 characters,
        // and an empty one gives n = 0 and so no certificate. Finding the header is enough; the
        // certificate itself is not parsed.
        ssize_t n = ::read(fd, head.data(), head.size());
        if (n < 0)
            why = reason(errno);
        else if (head.substr(0, static_cast<size_t>(n)).find("-----BEGIN CERTIFICATE-----") ==
                 std::string::npos)
            why = L("no contiene ningún certificado PEM", "it holds no PEM certificate");
    }
    if (fd >= 0)
        ::close(fd);
    if (why.empty())
        return std::nullopt;
    return L("No se puede leer el caFile de config.json, " + path + ": " + why +
                 ". Las conexiones con el servidor del equipo fallarán mientras tanto. Indica una copia "
                 "que puedas leer: el paquete del servidor del equipo publica una en " +
                 published + ".",
             "The caFile of config.json, " + path + ", cannot be read: " + why +
                 ". Connections to the team server fail until it can. Name a copy you can read: the team "
                 "server's package publishes one in " +
                 published + ".");
}

} // namespace morvo
