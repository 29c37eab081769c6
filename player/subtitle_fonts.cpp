/*
 * Sets libmpv's subtitle options through the given setter, using a bundled CJK font when one can
 * be found. The font is looked up as a resource, then in the .framework folders under the
 * resources' Frameworks directory. When found, it is linked into a private configuration directory
 * that libmpv is pointed at. Without it, libmpv falls back to the font provider's sans-serif.
 */
#include "player/subtitle_fonts.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/foundation/foundation.h"
#include "player/expo_mpv_log.h"

namespace quilm::player {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFontName = "NotoSansCJKsc-Regular";
constexpr const char* kFontType = "otf";

}  // namespace

void configureSubtitleFonts(const std::function<void(const std::string&, const std::string&)>& setOptionString) {
    std::optional<std::string> path = foundation::pathForResource(kFontName, kFontType);
    if (!path) {
        std::error_code ec;
        fs::path frameworks = fs::path(foundation::resourcesDirectory()) / "Frameworks";
        std::vector<fs::path> entries;
        // A directory error ends the scan quietly; a missing Frameworks folder gives no entries.
        for (fs::directory_iterator it(frameworks, ec), end; !ec && it != end; it.increment(ec)) {
            entries.push_back(it->path());
        }
        // Sorted so that the same framework wins on every run, whatever order the directory lists
        // them in.
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            // Only .framework entries count, and the first one holding a regular file of that name
            // is taken.
            if (entry.extension() != ".framework") continue;
            fs::path candidate = entry / (std::string(kFontName) + "." + kFontType);
            if (fs::is_regular_file(candidate, ec)) {
                path = candidate.string();
                break;
            }
        }
    }
    if (!path) {
        EXPO_MPV_LOG(Warning,
                     std::string("WARNING: Bundled font ") + kFontName + "." + kFontType + " not found in any bundle");
        // Only the provider and a generic family are set; the font size and the other subtitle
        // options keep libmpv's defaults.
        setOptionString("sub-font-provider", "auto");
        setOptionString("sub-font", "sans-serif");
        return;
    }
    EXPO_MPV_LOG(Debug, "Font: " + *path);
    // This libmpv has no fonts-directory option: it loads fonts from the "fonts" folder of its
    // configuration directory. The view gives it a private one that holds only the font, so no
    // configuration file of anyone else is read.
    std::error_code ec;
    fs::path configDir = fs::path(foundation::cachesDirectory()) / "expo_mpv" / "config";
    fs::path fontsDir = configDir / "fonts";
    fs::create_directories(fontsDir, ec);
    fs::path link = fontsDir / fs::path(*path).filename();
    // The old link is removed first because creating a symlink fails when the name exists; this
    // replaces a link left by an earlier run, which may point to another path.
    fs::remove(link, ec);
    // The target is made absolute, so the link resolves from inside the fonts folder.
    fs::create_symlink(fs::absolute(*path, ec), link, ec);
    // Reading configuration is turned on so that libmpv looks in the directory set next, where its
    // fonts folder holds the link.
    setOptionString("config", "yes");
    setOptionString("config-dir", configDir.string());
    setOptionString("sub-font-provider", "auto");
    // This is the font's family name, not its file name.
    setOptionString("sub-font", "Noto Sans CJK SC");
    setOptionString("sub-font-size", "40");
    setOptionString("sub-codepage", "auto");
    // "no" leaves the styles of ASS subtitles as the file gives them.
    setOptionString("sub-ass-override", "no");
    setOptionString("sub-ass-shaper", "simple");
    // No external subtitle files are loaded from beside the video.
    setOptionString("sub-auto", "no");
}

}  // namespace quilm::player
