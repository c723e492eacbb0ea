// The demo player's media library: a fixed, deterministic collection in three sources (Films,
// Series with seasons and episodes, Music with artists, albums and a long folder of singles).
// Every file has its own URL, title, duration, tracks, chapters and cover art, so that a client
// can browse it, open an entry and see that entry play. Nothing is read from disk.
#ifndef MRC_DEMO_LIBRARY_H
#define MRC_DEMO_LIBRARY_H

#include "mrc.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace demo {

struct Chapter {
    std::string title;
    double start_sec;
};

struct Track {
    std::string lang;
    std::string title;
};

struct MediaItem {
    std::string url;
    std::string title;
    std::string file_name; // the entry's name in its folder
    double duration_sec = 0;
    std::string codec, resolution; // empty for audio-only files
    std::vector<Track> audio;
    std::vector<Track> subtitles;
    std::vector<Chapter> chapters;
    std::string artwork;   // data: URL, or "" when no picture could be made
    int folder = -1;       // index of its folder in the library, -1 for a file outside it
};

struct Folder {
    std::string name;
    std::string artwork;
    std::vector<int> folders; // sub-folders, in order
    std::vector<int> items;   // files, in order
};

struct Source {
    std::string id, name, type;
    int root = 0; // its root folder
};

/** Entries a browse answer carries at most; a longer folder says "truncated" and its total. */
constexpr size_t kBrowseCap = 25;

class Library {
public:
    Library();

    const std::vector<Source> &sources() const { return sources_; }
    const std::vector<MediaItem> &items() const { return items_; }
    const Folder &folder(int i) const { return folders_[static_cast<size_t>(i)]; }

    /** The library's file with this URL, or nullptr. */
    const MediaItem *find(std::string_view url) const;
    /** A file of the library, or a plain ten-minute video named after the URL's last part. */
    MediaItem item_for(std::string_view url) const;
    /** The source with this id or name (case-insensitive), or nullptr. */
    const Source *source(std::string_view id_or_name) const;

    /** The sources document. */
    std::string sources_json() const;
    /** The listing of one folder, or 404 with a message naming what exists. */
    mrc::backend::json browse(std::string_view source, std::string_view path) const;
    /** Files of the folder that holds url, from url on (the rest of a season or an album). */
    std::vector<const MediaItem *> rest_of_folder(std::string_view url) const;
    /** Files a home screen or a template offers: the newest films, the first episode of each
     *  series, the first track of each album. */
    std::vector<const MediaItem *> featured(std::string_view row) const;

private:
    int add_folder(std::string name, std::string artwork_seed);
    int add_item(MediaItem it, int folder);

    std::vector<Source> sources_;
    std::vector<Folder> folders_;
    std::vector<MediaItem> items_;
};

} // namespace demo

#endif
