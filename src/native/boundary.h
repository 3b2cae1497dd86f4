/* The one flat interface between the program's logic and a native front end. Everything that
 * crosses it is a NUL-terminated UTF-8 string, bytes with a length, or a 32-bit integer.
 *
 * Strings passed to an entry point belong to the caller and are freed as soon as the entry point
 * returns: an entry point that defers work copies them first. Strings returned by the front end
 * (pick_shared_files, load_profiles) are malloc'd by it and freed by the logic. Bytes passed to a
 * callback are borrowed for the duration of the call.
 *
 * A build without a native front end links the headless entry points (src/native/headless.cpp),
 * which answer as when no application loop runs. */
#ifndef WAYLOFT_NATIVE_BOUNDARY_H
#define WAYLOFT_NATIVE_BOUNDARY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Entry points of the front end, called by the logic. */
void window(const char* url);                 /* main thread; returns when the loop has ended */
void request_window_quit(void);               /* any thread */
int32_t loft_presenter_open(const char* room, const char* url); /* 1 queued, 0 no loop runs */
void loft_presenter_close(const char* room);
void loft_join_alert(const char* room, const char* member, const char* name, const char* title);
void loft_hands_update(const char* room, const char* label);
void loft_capture_stop(const char* room);
void loft_capture_keyframe(const char* room);
void loft_capture_fixture(const char* room, int32_t frames); /* blocks ~frames x 66.667 ms */
char* pick_shared_files(int32_t video);       /* JSON array of paths; NULL when no loop runs */
int32_t load_profiles(char** out);
int32_t save_profiles(const char* json);

/* Callbacks of the logic, called by the front end. */
int32_t loft_native_allowed(const char* room);
void loft_native_status(const char* room, int32_t active, const char* message);
void loft_native_video(const char* room, const uint8_t* bytes, int32_t length, uint32_t samples);
void loft_native_audio(const char* room, const uint8_t* bytes, int32_t length);
int32_t loft_native_decide(const char* room, const char* member, int32_t allow);

#ifdef __cplusplus
}
#endif

#endif
