#pragma once
// The desktop's trash through GIO: the freedesktop Trash (under $XDG_DATA_HOME/Trash for files on
// the home's disk, a ".Trash-UID" folder at the top of other disks), so a deleted asset can be
// restored from the file manager.
#include "catalog/reorganise.h"

namespace morvo {

class GioTrash final : public Trash {
public:
    Result<void> put(const std::filesystem::path& file) override;
};

} // namespace morvo
