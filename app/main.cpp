// Vorn's desktop program: one SDL2 window with an OpenGL 2 context and Dear
// ImGui, drawing the control panel until the window is closed: on input, and
// while anything runs about 30 times a second for the meters. Text and
// widgets are scaled by the font scale and the display's DPI; Ctrl + and
// Ctrl - change the scale, Ctrl 0 resets it, and the settings file keeps it.
// Everything here runs on the main thread; the engine, the OSC server and the
// sample loaders start only when the panel reports a confirmed Start (or
// --start presses it). The command line and the settings file fill the
// panel first; --headless runs the same Start without any window.
#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/chooser.h"
#include "app/fonts.h"
#include "app/headless.h"
#include "app/options.h"
#include "app/panel.h"
#include "app/samples_list.h"
#include "app/settings_file.h"
#include "app/teardown.h"
#include "log/log.h"
#include "samples/samples.h"

// While anything runs the window redraws about this often, for the meters,
// and at once on input; before Start it redraws only on input.
constexpr Uint32 FRAME_MS = 33;
// Before Start the loop still wakes this often, though it draws nothing
// unless an event came: a quit that the wait missed is then seen anyway.
constexpr Uint32 IDLE_WAKE_MS = 500;
// Frames drawn after input without further input: a click or a key takes a
// frame or two more to settle (hover, release, closing pop-ups).
constexpr int SETTLE_FRAMES = 2;

// Set-up failures happen before there is a window to show the log in, so they
// go to an error box, or to SDL's log when not even the box can be shown.
static void show_setup_error(const std::string &message, SDL_Window *parent) {
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Vorn", message.c_str(), parent) != 0)
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "%s", message.c_str());
}

// A fingerprint of what a frame draws: its size and every vertex, index and
// command of its draw lists (FNV-1a, eight bytes at a time).
static uint64_t frame_fingerprint(const ImDrawData *data, int width, int height) {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const void *bytes, size_t n) {
        const unsigned char *p = (const unsigned char *)bytes;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t word;
            memcpy(&word, p + i, sizeof word);
            h = (h ^ word) * 1099511628211ull;
        }
        for (; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(&width, sizeof width);
    mix(&height, sizeof height);
    for (int l = 0; l < data->CmdListsCount; l++) {
        const ImDrawList *list = data->CmdLists[l];
        mix(list->VtxBuffer.Data, (size_t)list->VtxBuffer.Size * sizeof(ImDrawVert));
        mix(list->IdxBuffer.Data, (size_t)list->IdxBuffer.Size * sizeof(ImDrawIdx));
        for (const ImDrawCmd &cmd : list->CmdBuffer) {
            mix(&cmd.ClipRect, sizeof cmd.ClipRect);
            mix(&cmd.TextureId, sizeof cmd.TextureId);
            mix(&cmd.ElemCount, sizeof cmd.ElemCount);
        }
    }
    return h;
}

// Draws one frame and returns whether Start was confirmed on it. The frame
// reaches the screen only when it differs from the one shown, or when
// present says the window needs it (shown, exposed, resized): under a
// software renderer drawing a frame costs milliseconds, and most frames of
// an idle set are the same.
static bool ui_frame(SDL_Window *window, bool osc_running, bool engine_running, FolderChooser &samples_chooser,
                     bool present) {
    static uint64_t shown = 0;
    // New frame
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();

    // Panel
    const bool start_requested = draw_control_panel(osc_running, engine_running, samples_chooser);

    // Render: opaque black behind the panel
    ImGui::Render();
    int width = 0, height = 0;
    SDL_GL_GetDrawableSize(window, &width, &height);
    const uint64_t fingerprint = frame_fingerprint(ImGui::GetDrawData(), width, height);
    if (!present && fingerprint == shown) return start_requested;
    shown = fingerprint;
    glViewport(0, 0, width, height);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());

    // Swap. The loop paces itself (see wait_for_frame): swap interval 1 is
    // refused where nothing waits for the display, as under a software
    // renderer without one.
    SDL_GL_SwapWindow(window);
    return start_requested;
}

// SDL's stand-ins for a screen: a window there is drawn for nobody.
static bool shows_no_window(const char *video_driver) {
    return video_driver && (strcmp(video_driver, "offscreen") == 0 || strcmp(video_driver, "dummy") == 0);
}

// Ctrl + (or =), Ctrl - and Ctrl 0, on the main keys or the keypad: 1, -1
// or 0 for the font scale; 2 for any other key.
static int font_key(const SDL_Event &event) {
    if (event.type != SDL_KEYDOWN || !(event.key.keysym.mod & KMOD_CTRL)) return 2;
    switch (event.key.keysym.sym) {
    case SDLK_PLUS:
    case SDLK_EQUALS:
    case SDLK_KP_PLUS: return 1;
    case SDLK_MINUS:
    case SDLK_KP_MINUS: return -1;
    case SDLK_0:
    case SDLK_KP_0: return 0;
    default: return 2;
    }
}

// Waits until the next frame is due: for input, or, while anything runs or
// the panel shows a timed hint, for the next frame. Gives every event to
// Dear ImGui; quit becomes true on a quit event, and nothing after it is
// read; scale_key is the last font-scale key read (2 for none).
static void wait_for_frame(bool running, Uint32 last_frame, int &settle, bool &quit, bool &present, int &scale_key) {
    scale_key = 2;
    bool input = false;
    present = false;
    while (!quit) {
        Uint32 timeout = IDLE_WAKE_MS;
        if (settle > 0) {
            timeout = 0;
        } else if (running) {
            const Uint32 since = SDL_GetTicks() - last_frame;
            timeout = since >= FRAME_MS ? 0 : FRAME_MS - since;
        }
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, (int)timeout)) {
            input = true;
            do {
                const int key = font_key(event);
                if (key != 2) scale_key = key;
                ImGui_ImplSDL2_ProcessEvent(&event);
                // What the window showed may be gone.
                if (event.type == SDL_WINDOWEVENT) present = true;
                if (event.type == SDL_QUIT) {
                    quit = true;
                    break;
                }
                // Dear ImGui 1.86 sees a key or a button as up or down once a
                // frame: a press and its release read in one go would be
                // lost (Return, Ctrl+A). The rest waits for the next frame.
                if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP || event.type == SDL_MOUSEBUTTONUP)
                    break;
            } while (SDL_PollEvent(&event));
        }
        if (input || settle > 0 || (running && SDL_GetTicks() - last_frame >= FRAME_MS)) break;
    }
    if (input) settle = SETTLE_FRAMES;
    else if (settle > 0) settle--;
}

int main(int argc, char **argv) {
    log_init();

    // Options and the settings file: a bad one ends here, before anything
    // starts. They fill the panel, so the window shows what will start.
    LaunchOptions options;
    std::string error;
    if (!parse_options(argc, argv, options, error)) {
        fputs(error.c_str(), stderr);
        log_shutdown();
        return 2;
    }
    if (options.help || options.version || options.list_devices || options.man) {
        if (options.help) fputs(usage_text().c_str(), stdout);
        if (options.man) fputs(man_page().c_str(), stdout);
        if (options.version) printf("vorn %s\n", VORN_VERSION);
        if (options.list_devices) fputs(device_listing().c_str(), stdout);
        log_shutdown();
        return 0;
    }
    if (options.list_samples) {
        const int status = print_sample_listing(options.settings.samples_root, options.samples_origin,
                                                options.verbose, stdout, stderr);
        log_shutdown();
        return status;
    }
    if (options.headless) {
        const int status = run_headless(options);
        log_shutdown();
        return status;
    }
    control_panel.settings = options.settings;
    // The Samples view lists off the main thread: a new listing wakes the
    // frame loop, and changes on disk reach it before Start too.
    control_panel.samples_view().on_change = [] {
        SDL_Event wake = {};
        wake.type = SDL_USEREVENT;
        SDL_PushEvent(&wake);
    };
    control_panel.samples_view().watcher = sample_bank_watch_start;
    control_panel.settings_file = options.config_file.empty() ? default_config_file() : options.config_file;

    // Setup SDL
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        show_setup_error(std::string("SDL_Init: ") + SDL_GetError(), nullptr);
        log_shutdown();
        return 1;
    }
    // Without a display SDL falls back to drivers that draw for nobody, and
    // the loop would spin unseen: say so, and name the way to run without one.
    const char *video_driver = SDL_GetCurrentVideoDriver();
    if (shows_no_window(video_driver)) {
        fprintf(stderr,
                "vorn: no display to show the window on (SDL video driver %s); "
                "use --headless to run without one\n",
                video_driver);
        SDL_Quit();
        log_shutdown();
        return 1;
    }

    // Setup window and OpenGL 2 context
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    // The display's DPI, where SDL2 can tell it, scales text and widgets on
    // top of the font scale, and the default window with them.
    float hdpi = 0.0f;
    if (SDL_GetDisplayDPI(0, nullptr, &hdpi, nullptr) != 0) hdpi = 0.0f;
    const float dpi = dpi_factor(hdpi);
    int width = options.settings.window_width, height = options.settings.window_height;
    if (width <= 0 || height <= 0) {
        width = (int)(400 * dpi);
        height = (int)(600 * dpi);
    }
    // Never larger than the screen can show.
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w >= WINDOW_MIN_WIDTH && usable.h >= WINDOW_MIN_HEIGHT) {
        if (width > usable.w) width = usable.w;
        if (height > usable.h) height = usable.h;
    }
    SDL_Window *window = SDL_CreateWindow("Vorn", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                                          SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE);
    if (!window) {
        show_setup_error(std::string("SDL_CreateWindow: ") + SDL_GetError(), nullptr);
        SDL_Quit();
        return 1;
    }
    SDL_GLContext gl_context = SDL_GL_CreateContext(window);
    if (!gl_context) {
        show_setup_error(std::string("SDL_GL_CreateContext: ") + SDL_GetError(), window);
        SDL_Quit();
        return 1;
    }
    SDL_GL_MakeCurrent(window, gl_context);
    SDL_GL_SetSwapInterval(1);
    SDL_SetWindowMinimumSize(window, WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);

    // Setup Dear ImGui: no imgui.ini; what is kept between runs is in Vorn's own
    // settings file
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    ImGui_ImplSDL2_InitForOpenGL(window, gl_context);
    ImGui_ImplOpenGL2_Init();
    // The font at its scale; the backend makes its texture on the first frame.
    UiFont ui_font;
    ui_font.build(control_panel.settings.font_scale, dpi);
    if (dpi != 1.0f) log_message(0, "the display reports %.0f DPI: text and widgets are scaled by %.2f\n", hdpi, dpi);

    // The samples-folder chooser starts where Vorn was started
    auto samples_chooser = std::make_unique<FolderChooser>("Samples Root Path", ImVec2(350.0f, 450.0f));
    std::error_code ec;
    const std::filesystem::path start_dir = std::filesystem::current_path(ec);
    samples_chooser->set_directory(ec ? std::filesystem::path(".") : start_dir);

    bool osc_running = false;
    bool engine_running = false;
    // --start presses Start once the first frame has shown what starts.
    bool start_on_launch = options.start;

    // Main loop: a frame is drawn before the first events are read, and a
    // quit leaves at once, whatever is still queued behind it.
    bool done = false;
    int settle = SETTLE_FRAMES;
    bool present = true;
    while (!done) {
        // The size "Save settings" writes.
        SDL_GetWindowSize(window, &control_panel.settings.window_width, &control_panel.settings.window_height);
        const bool start_requested = ui_frame(window, osc_running, engine_running, *samples_chooser, present);
        if (start_requested || start_on_launch) run_start_action(engine_running, osc_running);
        start_on_launch = false;
        const Uint32 last_frame = SDL_GetTicks();

        // Wait for events; a hint that goes away after a while is drawn
        // like a meter until then.
        const bool timed = ImGui::GetTime() < control_panel.redraw_until();
        int scale_key = 2;
        wait_for_frame(osc_running || engine_running || timed, last_frame, settle, done, present, scale_key);

        // A new font scale: the font is rebuilt at its size, the renderer's
        // texture replaced, and the settings file keeps it.
        if (scale_key != 2) {
            float &scale = control_panel.settings.font_scale;
            const float wanted = next_font_scale(scale, scale_key);
            if (wanted != scale) {
                scale = wanted;
                ui_font.build(scale, dpi);
                ImGui_ImplOpenGL2_DestroyFontsTexture();
                ImGui_ImplOpenGL2_CreateFontsTexture();
                present = true;
                std::string why;
                if (!control_panel.settings_file.empty() &&
                    !write_settings_file(control_panel.settings_file, {{"font-scale", font_scale_text(scale)}}, why))
                    log_message(0, "font scale %s: not kept: %s\n", font_scale_text(scale).c_str(), why.c_str());
            }
        }
    }

    // Cleanup. The audio output, the OSC server, the loaders and the
    // recording are stopped first (program_teardown says in which order):
    // they log and read engine memory, and both go away below or at exit.
    control_panel.samples_view().stop();
    program_teardown();
    ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();

    SDL_GL_DeleteContext(gl_context);
    SDL_DestroyWindow(window);
    SDL_Quit();

    log_shutdown();
    samples_chooser.reset();
    return 0;
}
