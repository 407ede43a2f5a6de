// Reads the system's font configuration on a thread of its own while the application connects
// to the display. The first text the window measures would otherwise wait for it: parsing the
// configuration and loading the font caches is the largest single part of the window's start-up.
#pragma once

#include <thread>

class FontWarmUp {
  public:
    FontWarmUp();
    ~FontWarmUp();
    FontWarmUp(const FontWarmUp&) = delete;
    FontWarmUp& operator=(const FontWarmUp&) = delete;

    // Waits until the configuration is loaded; call before the first font is used.
    void wait();

  private:
    std::thread thread_;
};
