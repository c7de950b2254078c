// The samples-folder chooser: lists folders with std::filesystem and draws the
// modal pop-up with Dear ImGui.
#include "app/chooser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

FolderChooser::FolderChooser(std::string title, ImVec2 size) : title_(std::move(title)), size_(size) {}

void FolderChooser::set_directory(const fs::path &dir) {
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    current_ = (ec ? dir : absolute).lexically_normal();
    // "/a/b/" normalises to "/a/b/", whose parent would be "/a/b" itself.
    if (current_.has_relative_path() && !current_.has_filename()) current_ = current_.parent_path();
    status_.clear();
    read_directory();
    path_shown_.clear();
}

void FolderChooser::open() {
    selected_.clear();
    has_selected_ = false;
    picked_.clear();
    status_.clear();
    read_directory();
    open_requested_ = true;
}

void FolderChooser::clear_selected() {
    selected_.clear();
    has_selected_ = false;
}

// Lists the folders of current_. An entry whose type cannot be read (a link
// loop, a name that vanished meanwhile) is left out rather than failing the
// whole listing; a folder that cannot be opened at all says so in status_.
void FolderChooser::read_directory() {
    entries_.clear();
    std::error_code ec;
    fs::directory_iterator it(current_, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        status_ = "Cannot list " + current_.string() + ": " + ec.message();
        return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        const bool is_folder = it->is_directory(entry_ec);
        if (entry_ec || !is_folder) continue;
        entries_.push_back(it->path().filename().string());
    }
    if (ec) status_ = "Listing " + current_.string() + " stopped: " + ec.message();
    std::sort(entries_.begin(), entries_.end());
}

void FolderChooser::enter(const fs::path &dir) {
    current_ = dir;
    picked_.clear();
    status_.clear();
    read_directory();
    path_shown_.clear();
}

// A typed path: "~" for the home folder, a relative one from the folder
// shown. Only a folder is entered; anything else leaves the list as it was
// and says why.
void FolderChooser::go_to_typed(const std::string &typed) {
    std::string text = typed;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (text.empty()) return;
    if (text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
        const char *home = getenv("HOME");
        if (home && *home) text = std::string(home) + text.substr(1);
    }
    fs::path target = fs::path(text).is_absolute() ? fs::path(text) : current_ / text;
    target = target.lexically_normal();
    if (target.has_relative_path() && !target.has_filename()) target = target.parent_path();
    std::error_code ec;
    if (!fs::is_directory(target, ec)) {
        // The typed text stays in the field, to be put right.
        std::error_code exists_ec;
        status_ = (fs::exists(target, exists_ec) ? "Not a folder: " : "No such folder: ") + target.string();
        return;
    }
    enter(target);
}

void FolderChooser::display() {
    if (open_requested_) {
        ImGui::OpenPopup(title_.c_str());
        open_requested_ = false;
        visible_ = true;
    }
    const ImGuiIO &io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size_, ImGuiCond_Appearing);
    // Opaque: the panel's text showing through would mix with the folders.
    ImGui::SetNextWindowBgAlpha(1.0f);
    if (!ImGui::BeginPopupModal(title_.c_str(), nullptr, 0)) {
        visible_ = false;
        return;
    }
    mark("##chooser");
    // Whether the button's last press was the second of a double click; its
    // release, a frame or more later, no longer says so.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) second_click_ = ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);

    // The folder shown, as a path to edit: Return goes to what was typed.
    if (path_shown_ != current_.string()) {
        path_shown_ = current_.string();
        snprintf(path_, sizeof path_, "%s", path_shown_.c_str());
    }
    ImGui::SetNextItemWidth(-1.0f);
    if (ImGui::InputText("##path", path_, sizeof path_, ImGuiInputTextFlags_EnterReturnsTrue)) go_to_typed(path_);
    mark("##path");
    if (!status_.empty()) ImGui::TextWrapped("%s", status_.c_str());

    // The list takes what the button row leaves.
    fs::path go_to;
    ImGui::BeginChild("##folders", ImVec2(0, -ImGui::GetFrameHeightWithSpacing()), true);
    const fs::path parent = current_.parent_path();
    if (!parent.empty() && parent != current_) {
        // One level a click: the second click of a double click lands on the
        // ".." of the folder the first one went to, and must not go on.
        if (ImGui::Selectable("..", false, ImGuiSelectableFlags_DontClosePopups) && !second_click_)
            go_to = parent;
        mark("..");
    }
    const ImGuiSelectableFlags flags = ImGuiSelectableFlags_DontClosePopups | ImGuiSelectableFlags_AllowDoubleClick;
    for (size_t i = 0; i < entries_.size(); i++) {
        const std::string &name = entries_[i];
        // A folder name may hold "##" or "%", so it is drawn as plain text over
        // an unlabelled row rather than used as the widget's label.
        ImGui::PushID((int)i);
        if (ImGui::Selectable("##folder", picked_ == name, flags)) {
            picked_ = name;
            if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) go_to = current_ / name;
        }
        mark(name.c_str());
        ImGui::SameLine(0.0f, 0.0f);
        ImGui::TextUnformatted((name + "/").c_str());
        ImGui::PopID();
    }
    ImGui::EndChild();
    if (!go_to.empty()) enter(go_to);

    if (ImGui::Button("OK")) {
        selected_ = picked_;
        has_selected_ = true;
        visible_ = false;
        ImGui::CloseCurrentPopup();
    }
    mark("OK");
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) {
        visible_ = false;
        ImGui::CloseCurrentPopup();
    }
    mark("Cancel");
    ImGui::EndPopup();
}
