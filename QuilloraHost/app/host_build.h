#pragma once
// Values fixed when the host is built (QuilloraHost/CMakeLists.txt checks the addresses at configure time).
#include <QString>

namespace HostBuild {
inline const QString version = QStringLiteral(QUILLORA_VERSION);
inline const QString releaseDate = QStringLiteral(QUILLORA_RELEASE_DATE);
// The processor architecture the host was built for, as the About window names it.
inline const QString architecture = QStringLiteral(QUILLORA_ARCHITECTURE);
inline const QString makerName = QStringLiteral(QUILLORA_MAKER_NAME);
inline const QString productUrl = QStringLiteral(QUILLORA_PRODUCT_URL);
inline const QString supportEmail = QStringLiteral(QUILLORA_SUPPORT_EMAIL);
// Base name of the maker's wordmark image under qrc:/app/images/ (".png", and "-dark.png" for dark desktops).
inline const QString wordmark = QStringLiteral(QUILLORA_WORDMARK);
}  // namespace HostBuild

namespace HostUpdate {
// Where "Check for updates…" sends the user's browser.
inline const QString downloadPage = QStringLiteral(QUILLORA_DOWNLOAD_URL);
}  // namespace HostUpdate
