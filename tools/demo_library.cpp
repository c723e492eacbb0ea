/*
 * Builds a fixed media library in memory and answers questions about it. The constructor turns the
 * small tables below into two flat lists, folders_ and items_, whose entries refer to each other
 * by index, and sources_ names the root folder of each of the three trees. Browsing walks from a
 * source's root by folder name and writes JSON, while find() looks an item up by its exact URL and
 * serves item_for() and rest_of_folder(). The query methods are const and rely on the lists the
 * constructor filled, including the order of the sources.
 */
#include "demo_library.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "demo_images.h"
#include "demo_json.h"

namespace demo {

namespace {

// Sizes in pixels. Pictures travel inside the browse answer as data URLs, so larger covers make
// each answer longer.
constexpr int kPosterW = 24, kPosterH = 36; // films and series
constexpr int kCoverSide = 24;              // albums and tracks

// The year goes into the file name and the URL; the minutes become the base of the duration in
// seconds.
struct FilmRow {
    const char *title;
    int year;
    int minutes;
};
constexpr FilmRow kFilms[] = {
    {"Northern Lines", 1998, 112},     {"Paper Harbour", 2004, 97},   {"A Quiet Frequency", 2011, 124},
    {"The Orchard at Dusk", 1987, 105}, {"Glass Mountains", 2016, 131}, {"Salt and Signal", 2009, 88},
    {"Midnight Cartographer", 2019, 118}, {"The Last Tram", 1979, 94}, {"Copper Sky", 2022, 109},
    {"Winter Almanac", 2001, 101},
};
// The last name is reserved for the final chapter, whatever the number of chapters; see
// spread_chapters.
constexpr const char *kFilmChapters[] = {"Opening", "The Journey", "Crossroads", "Storm", "Homecoming", "Credits"};

// `episodes` counts the episodes of one season, so the first show has 2 * 4 = 8 files.
struct SeriesRow {
    const char *title;
    int seasons, episodes, minutes;
};
constexpr SeriesRow kSeries[] = {{"Harbour Lights", 2, 4, 45}, {"The Clockmakers", 3, 3, 28}};
// Names are dealt out in order across all seasons of a show. The longest show has 9 episodes, so
// none of its names repeats.
constexpr const char *kEpisodeNames[] = {"Arrival", "Low Tide", "The Ledger", "Fog Warning", "Open Water",
                                         "Spare Parts", "Night Shift", "Return", "The Inventory", "Keys"};

struct AlbumRow {
    const char *artist, *album;
    int tracks;
};
constexpr AlbumRow kAlbums[] = {{"Aurora Quartet", "Night Studies", 6}, {"Tidewater", "Low Country", 5}};
constexpr const char *kSongWords[] = {"Blue", "Harbour", "Late", "Paper", "Silver", "Quiet", "Lantern", "River"};
constexpr const char *kSongNouns[] = {"Song", "Waltz", "Road", "Hours", "Lights", "Rain", "Letters", "Morning"};
constexpr int kSingles = 32; // more than a browse answer carries

// Lower-case words joined by '_', for file names inside URLs.
std::string slug(std::string_view title) {
    // A run of other characters becomes one '_', and none is left at either end: "Salt and Signal"
    // gives "salt_and_signal". The unsigned casts matter because isalnum and tolower are undefined
    // for negative values other than EOF.
    std::string s;
    for (char c : title) {
        if (std::isalnum(static_cast<unsigned char>(c))) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (!s.empty() && s.back() != '_') s += '_';
    }
    while (!s.empty() && s.back() == '_') s.pop_back();
    return s;
}

// Chapters spread over the duration: the first `n` names of `names`, the last one kept last.
std::vector<Chapter> spread_chapters(double duration, int n) {
    std::vector<Chapter> out;
    const int total = static_cast<int>(std::size(kFilmChapters));
    for (int i = 0; i < n; ++i) {
        const char *name = i == n - 1 ? kFilmChapters[total - 1] : kFilmChapters[i];
        // Starts are cut to whole seconds. 5837 seconds in 4 chapters gives 0, 1459, 2918 and
        // 4377, named Opening, The Journey, Crossroads and Credits.
        out.push_back({name, i == 0 ? 0.0 : static_cast<double>(static_cast<long>(duration * i / n))});
    }
    return out;
}

// Compares byte by byte without regard to case. The size check must come first, since std::equal
// takes the length from a alone and would read past a shorter b.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The names of a path, or false for "..", which no folder of the library has.
bool split_path(std::string_view path, std::vector<std::string_view> *out) {
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part == "..") return false;
        // Empty parts and "." are skipped, so "/", "" and "./" all mean the top level, and doubled
        // or trailing slashes do no harm. The parts are views into `path`, which must outlive
        // them.
        if (!part.empty() && part != ".") out->push_back(part);
        i = j + 1;
    }
    return true;
}

} // namespace

// Appends a folder and returns its index. It is not linked to a parent: the caller adds the index
// to the parent's list or makes it the root of a source. An empty seed means no artwork.
int Library::add_folder(std::string name, std::string artwork_seed) {
    Folder f;
    f.name = std::move(name);
    if (!artwork_seed.empty()) f.artwork = artwork_data_url(artwork_seed, kPosterW, kPosterH);
    folders_.push_back(std::move(f));
    return static_cast<int>(folders_.size()) - 1;
}

// Stores the item and links both ways: the item remembers its folder, which rest_of_folder()
// needs, and the folder lists the item. `folder` must be an index add_folder() has already
// returned.
int Library::add_item(MediaItem it, int folder) {
    it.folder = folder;
    items_.push_back(std::move(it));
    const int index = static_cast<int>(items_.size()) - 1;
    folders_[static_cast<size_t>(folder)].items.push_back(index);
    return index;
}

Library::Library() {
    const std::string base = "file:///media/demo/";

    const int films = add_folder("Films", "");
    // The order in which sources are added is part of the contract: featured() takes films, series
    // and music as entries 0, 1 and 2.
    sources_.push_back({"films", "Films", "LOCAL", films});
    int n = 0;
    // The running number n varies the films in a repeatable way, so codecs, resolutions, track
    // lists and chapter counts differ between entries. The first film, n = 0, gets hevc,
    // 3840x2160, English and French audio and three chapters.
    for (const FilmRow &f : kFilms) {
        MediaItem it;
        it.title = f.title;
        it.file_name = std::string(f.title) + " (" + std::to_string(f.year) + ").mkv";
        it.url = base + "films/" + slug(f.title) + "_" + std::to_string(f.year) + ".mkv";
        it.duration_sec = f.minutes * 60.0 + 17 * (n % 3);
        it.codec = n % 2 ? "h264" : "hevc";
        it.resolution = n % 3 == 0 ? "3840x2160" : "1920x1080";
        it.audio = {{"en", "English 5.1"}};
        if (n % 2 == 0) it.audio.push_back({"fr", "Français stéréo"});
        if (n % 3 == 1) it.audio.push_back({"de", "Deutsch 5.1"});
        it.subtitles = {{"en", "English"}, {"fr", "Français"}};
        if (n % 2 == 1) it.subtitles.push_back({"es", "Español"});
        // Gives 3 to 6 chapters, which stays within the six names available.
        it.chapters = spread_chapters(it.duration_sec, 3 + n % 4);
        it.artwork = artwork_data_url(it.title, kPosterW, kPosterH);
        add_item(std::move(it), films);
        ++n;
    }

    const int series = add_folder("Series", "");
    sources_.push_back({"series", "Series", "LOCAL", series});
    for (const SeriesRow &s : kSeries) {
        const int show = add_folder(s.title, s.title);
        // The parent is looked up by index again after add_folder(), because appending to folders_
        // may move its elements; a reference taken earlier could dangle.
        folders_[static_cast<size_t>(series)].folders.push_back(show);
        // Counts through the whole show and is not reset per season, so season 2 of the first show
        // starts with the fifth name, "Open Water".
        int name = 0;
        for (int season = 1; season <= s.seasons; ++season) {
            // The season number is part of the seed, so the seasons of one show get their own
            // colours.
            const int sf = add_folder("Season " + std::to_string(season), std::string(s.title) + std::to_string(season));
            folders_[static_cast<size_t>(show)].folders.push_back(sf);
            for (int e = 1; e <= s.episodes; ++e, ++name) {
                char code[32];
                std::snprintf(code, sizeof code, "S%02dE%02d", season, e);
                const char *ep = kEpisodeNames[static_cast<size_t>(name) % std::size(kEpisodeNames)];
                MediaItem it;
                it.title = std::string(s.title) + " " + code + " " + ep;
                it.file_name = std::string(code) + " " + ep + ".mkv";
                it.url = base + "series/" + slug(s.title) + "/" + slug(code) + ".mkv";
                // Adds 0 to 90 seconds so that lengths vary: episode 1 of a 45-minute show lasts
                // 2730 seconds, episode 4 exactly 2700.
                it.duration_sec = s.minutes * 60.0 + 30 * (e % 4);
                it.codec = "h264";
                it.resolution = "1920x1080";
                it.audio = {{"en", "English stereo"}};
                it.subtitles = {{"en", "English (SDH)"}};
                // The starts must rise. The fixed ones end at 150, and even the shortest episode
                // here, 1710 seconds, puts Part two at 855 and Credits at 1650.
                it.chapters = {{"Previously", 0.0},
                               {"Opening titles", 75.0},
                               {"Part one", 150.0},
                               {"Part two", static_cast<double>(static_cast<long>(it.duration_sec / 2))},
                               {"Credits", it.duration_sec - 60}};
                // Episodes reuse the picture already made for their season instead of encoding it
                // again.
                it.artwork = folders_[static_cast<size_t>(sf)].artwork;
                add_item(std::move(it), sf);
            }
        }
    }

    const int music = add_folder("Music", "");
    sources_.push_back({"music", "Music", "LOCAL", music});
    // Shared by the two lambdas below and never reset, so titles and track lengths run on from the
    // albums into the singles.
    int song = 0;
    auto song_title = [&]() {
        const size_t w = static_cast<size_t>(song) % std::size(kSongWords);
        // Adding the round number shifts the second word on each pass through the first list: song
        // 0 is "Blue Song", song 8 "Blue Waltz". Pairs stay distinct for 64 songs, and 43 are
        // made.
        const size_t k = (static_cast<size_t>(song) / std::size(kSongWords) + static_cast<size_t>(song)) % std::size(kSongNouns);
        ++song;
        return std::string(kSongWords[w]) + " " + kSongNouns[k];
    };
    auto add_track = [&](int folder, const std::string &title, const std::string &url, int number, const std::string &art) {
        MediaItem it;
        it.title = title;
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%02d ", number);
        it.file_name = prefix + title + ".flac";
        it.url = url;
        // song_title() has already advanced the counter when this runs, so the first track uses 1
        // and lasts 150 + 37 = 187 seconds. Lengths stay between 150 and 329.
        it.duration_sec = 150 + (song * 37) % 180;
        it.audio = {{"", "FLAC stereo"}};
        it.artwork = art;
        add_item(std::move(it), folder);
    };
    for (const AlbumRow &a : kAlbums) {
        const int artist = add_folder(a.artist, "");
        folders_[static_cast<size_t>(music)].folders.push_back(artist);
        const int album = add_folder(a.album, std::string(a.artist) + a.album);
        folders_[static_cast<size_t>(artist)].folders.push_back(album);
        const std::string art = artwork_data_url(std::string(a.artist) + a.album, kCoverSide, kCoverSide);
        // The square cover replaces the poster-shaped picture add_folder() made from the same
        // seed, and the album's tracks carry the same string.
        folders_[static_cast<size_t>(album)].artwork = art;
        for (int t = 1; t <= a.tracks; ++t) {
            char num[16];
            std::snprintf(num, sizeof num, "%02d", t);
            add_track(album, song_title(), base + "music/" + slug(a.artist) + "/" + slug(a.album) + "/" + num + ".flac", t,
                      art);
        }
    }
    const int singles = add_folder("Singles", "");
    folders_[static_cast<size_t>(music)].folders.push_back(singles);
    for (int t = 1; t <= kSingles; ++t) {
        const std::string title = song_title();
        char num[16];
        std::snprintf(num, sizeof num, "%02d", t);
        // The track number in the URL keeps it unique even if two titles were equal, which matters
        // because find() returns the first match.
        add_track(singles, title, base + "music/singles/" + num + "_" + slug(title) + ".flac", t,
                  artwork_data_url(title, kCoverSide, kCoverSide));
    }
}

// A linear search for the exact URL, with case and query included. The result points into items_
// and must not outlive the library.
const MediaItem *Library::find(std::string_view url) const {
    for (const MediaItem &it : items_)
        if (it.url == url) return &it;
    return nullptr;
}

// Always yields something playable to describe: a copy of the library's item, or a made-up one of
// 600 seconds for an unknown URL. The made-up item is not stored, so find() and rest_of_folder()
// still do not know it.
MediaItem Library::item_for(std::string_view url) const {
    if (const MediaItem *it = find(url)) return *it;
    MediaItem it;
    it.url = std::string(url);
    std::string_view name = url;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    // Trailing slashes are gone by now, so the last part is not empty for "a/b/", which gives "b".
    // With the query cut as well, "a/clip.mp4?t=5" becomes "clip.mp4".
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    const size_t query = name.find_first_of("?#");
    if (query != std::string_view::npos) name = name.substr(0, query);
    // A URL with nothing left after the cuts, such as one made only of slashes, serves as its own
    // title.
    it.title = name.empty() ? std::string(url) : std::string(name);
    it.file_name = it.title;
    it.duration_sec = 600;
    it.codec = "h264";
    it.resolution = "1280x720";
    it.audio = {{"und", "Audio"}};
    it.chapters = {{"Start", 0.0}, {"Middle", 300.0}};
    return it;
}

// Accepts the id or the display name in any case; the first source that matches wins, and nullptr
// means none does.
const Source *Library::source(std::string_view id_or_name) const {
    for (const Source &s : sources_)
        if (same_text(s.id, id_or_name) || same_text(s.name, id_or_name)) return &s;
    return nullptr;
}

std::string Library::sources_json() const {
    std::string out = "{\"ok\":true,\"sources\":[";
    for (size_t i = 0; i < sources_.size(); ++i) {
        if (i) out += ',';
        out += "{\"id\":" + quoted(sources_[i].id) + ",\"type\":" + quoted(sources_[i].type) +
               ",\"name\":" + quoted(sources_[i].name) + "}";
    }
    return out + "]}";
}

// Resolves the source, then the path, then writes the folder. Either lookup can fail with
// MRC_ERR_NOT_FOUND, and the message tells the caller what would work.
mrc::backend::json Library::browse(std::string_view source_name, std::string_view path) const {
    const Source *src = source(source_name);
    if (src == nullptr) {
        std::string ids;
        for (const Source &s : sources_) ids += (ids.empty() ? "" : ", ") + s.id;
        return mrc::fail(MRC_ERR_NOT_FOUND, "No source '" + std::string(source_name) + "': the sources are " + ids);
    }
    std::vector<std::string_view> parts;
    int at = src->root;
    std::string walked;
    const bool well_formed = split_path(path, &parts);
    // Goes down one folder per name, starting at the root. A name with no match sets `at` to -1,
    // which ends the loop and leads to the error below. Unlike source names, folder names must
    // match in case, and files are not considered.
    for (size_t i = 0; well_formed && i < parts.size() && at >= 0; ++i) {
        int next = -1;
        for (int f : folder(at).folders)
            if (folder(f).name == parts[i]) next = f;
        at = next;
    }
    if (!well_formed || at < 0)
        return mrc::fail(MRC_ERR_NOT_FOUND, "No folder '" + std::string(path) + "' in " + src->name +
                                                ": browse path \"/\" lists its top level");
    const Folder &f = folder(at);
    // Counts all entries before the cap applies, so the answer can report the full number and
    // whether some were left out.
    const size_t total = f.folders.size() + f.items.size();
    // Source and path are echoed as the caller spelled them, not in the library's own form.
    std::string out = "{\"ok\":true,\"source\":" + quoted(source_name) + ",\"path\":" + quoted(path) + ",\"entries\":[";
    size_t written = 0;
    for (int sub : f.folders) {
        // Folders and files share one cap, and folders come first, so in a full answer files are
        // the first to be dropped.
        if (written == kBrowseCap) break;
        if (written++) out += ',';
        out += "{\"name\":" + quoted(folder(sub).name) + ",\"is_dir\":true";
        if (!folder(sub).artwork.empty()) out += ",\"artwork\":" + quoted(folder(sub).artwork);
        out += '}';
    }
    for (int i : f.items) {
        if (written == kBrowseCap) break;
        // The increment inside the test counts the entry and also puts a comma before each one but
        // the first, even when folders were written earlier.
        if (written++) out += ',';
        const MediaItem &it = items_[static_cast<size_t>(i)];
        out += "{\"name\":" + quoted(it.file_name) + ",\"is_dir\":false,\"url\":" + quoted(it.url) +
               ",\"title\":" + quoted(it.title) + ",\"duration_sec\":" + seconds_text(it.duration_sec);
        if (!it.artwork.empty()) out += ",\"artwork\":" + quoted(it.artwork);
        out += '}';
    }
    out += "],\"truncated\":";
    // Equal counts mean the list is complete, so a folder with exactly kBrowseCap entries is not
    // marked as truncated.
    out += written < total ? "true" : "false";
    out += ",\"total\":" + std::to_string(total) + "}";
    return out;
}

// Lists the given item and those after it in its folder, in folder order. An unknown URL gives an
// empty list.
std::vector<const MediaItem *> Library::rest_of_folder(std::string_view url) const {
    std::vector<const MediaItem *> out;
    const MediaItem *it = find(url);
    if (it == nullptr) return out;
    bool from = false;
    for (int i : folder(it->folder).items) {
        const MediaItem *x = &items_[static_cast<size_t>(i)];
        // Once set, the flag stays set. Comparing addresses works because find() returns the
        // stored element itself, not a copy.
        from = from || x == it;
        if (from) out.push_back(x);
    }
    return out;
}

std::vector<const MediaItem *> Library::featured(std::string_view row) const {
    std::vector<const MediaItem *> out;
    if (row == "films") {
        for (int i : folder(sources_[0].root).items) out.push_back(&items_[static_cast<size_t>(i)]);
        // Reversing before the cut to six picks the last films of the table, from "Winter Almanac"
        // back to "Glass Mountains"; cutting first would pick the opening ones.
        std::reverse(out.begin(), out.end());
        if (out.size() > 6) out.resize(6);
    } else {
        // The first file under each folder of the source's top level.
        const Source &s = row == "series" ? sources_[1] : sources_[2];
        for (int top : folder(s.root).folders) {
            // Follows the first subfolder down until a folder holds files: a show leads through
            // Season 1 to its first episode, while Singles holds files itself. A branch that ends
            // without files adds nothing. Any row other than "films" or "series" is answered from
            // music.
            int f = top;
            while (folder(f).items.empty() && !folder(f).folders.empty()) f = folder(f).folders.front();
            if (!folder(f).items.empty()) out.push_back(&items_[static_cast<size_t>(folder(f).items.front())]);
        }
    }
    return out;
}

} // namespace demo
