/*
 * Loads fontconfig on a thread joined once, by wait or the destructor.
 */
#include "window/font_warm_up.h"

#include <fontconfig/fontconfig.h>

FontWarmUp::FontWarmUp() : thread_([] { FcInit(); }) {}

FontWarmUp::~FontWarmUp() {
    wait();
}

void FontWarmUp::wait() {
    if (thread_.joinable()) {
        thread_.join();
    }
}
