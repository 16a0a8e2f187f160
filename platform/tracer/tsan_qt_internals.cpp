// Built into the viewer of the ThreadSanitizer build only. The viewer has no
// thread of its own: its other threads are Qt's pool, to which Qt hands
// parts of an image to convert or scale, and Qt, built without the
// sanitizer, synchronises that hand-over with futexes the sanitizer cannot
// see. What its pool threads and the window thread then do to the same
// memory through memcpy, malloc or new reads to the sanitizer as races.
// The memory accesses of calls made directly from Qt's own libraries are
// therefore not watched in this program; the rest of it still is.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n";
}
