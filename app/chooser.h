// The samples-folder chooser: a modal Dear ImGui pop-up that lists the
// folders inside its current directory, steps into one or up to the parent,
// goes to a path typed into its path field, and reports the folder the user
// confirms. Main thread only.
#pragma once

#include <imgui.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class FolderChooser {
public:
    // The pop-up is titled title and drawn at size (width x height) pixels.
    FolderChooser(std::string title, ImVec2 size);

    // Moves to dir and lists it. Used once at creation for the starting
    // directory; a folder that cannot be listed leaves the list empty and says
    // why in status().
    void set_directory(const std::filesystem::path &dir);

    // Re-reads the current directory, drops any earlier selection and status
    // text, and shows the pop-up from the next display() on.
    void open();
    // Draws the pop-up while it is open. Call once per frame, outside any
    // other window.
    void display();

    // True once the user pressed "OK", until clear_selected().
    bool has_selected() const { return has_selected_; }
    // The folder name picked inside current_directory() when "OK" was
    // pressed, or an empty path when none was picked (the directory itself
    // was chosen).
    const std::filesystem::path &selected() const { return selected_; }
    // The absolute directory being shown.
    const std::filesystem::path &current_directory() const { return current_; }
    // Forgets a confirmed selection, so that it is taken only once.
    void clear_selected();

    bool is_open() const { return visible_; }
    // The folder names listed for current_directory(), sorted by byte order.
    const std::vector<std::string> &entries() const { return entries_; }
    // Why the current directory could not be listed; empty when it could.
    const std::string &status() const { return status_; }

    // Called after each interactive widget with its label, and with
    // "##chooser" once the pop-up has begun, so that tests can find widgets
    // with ImGui::GetItemRectMin/Max. Empty in the program.
    std::function<void(const char *label)> item_hook;

private:
    void read_directory();
    void enter(const std::filesystem::path &dir);
    void go_to_typed(const std::string &typed);
    void mark(const char *label) const {
        if (item_hook) item_hook(label);
    }

    std::string title_;
    ImVec2 size_;
    std::filesystem::path current_;
    std::vector<std::string> entries_;
    std::string status_;
    std::string picked_;                // entry highlighted in the list
    std::filesystem::path selected_;
    bool has_selected_ = false;
    bool open_requested_ = false;
    bool visible_ = false;
    char path_[4096] = {};              // the path field's text
    std::string path_shown_;            // the directory path_ was last filled with
    bool second_click_ = false;         // the last press of the button was a double click's second
};
