/*
 * Routes the host's progress callbacks to a ProgressDisplay object, which travels along as the
 * user pointer. The host is given the address of g_display, so that record has static storage and
 * outlives the call that registers it.
 */
#include "client/progress.h"

#include "standin_host/standin.h"

namespace gbnclient {

namespace {

void Init(void* user, QXWND, void*, int, int maximum, const char* text) {
    static_cast<ProgressDisplay*>(user)->Open(text ? text : "", maximum);
}
void Set(void* user, QXWND, void*, int position) { static_cast<ProgressDisplay*>(user)->Move(position); }
void End(void* user, QXWND, void*) { static_cast<ProgressDisplay*>(user)->Close(); }

QXHostProgress g_display;

}  // namespace

void SetProgressDisplay(ProgressDisplay* display) {
    if (display == nullptr) {
        QXHost_SetProgressDisplay(nullptr);
        return;
    }
    g_display = {&Init, &Set, &End, display};
    QXHost_SetProgressDisplay(&g_display);
}

}  // namespace gbnclient
