#ifndef OSTREL_IO_WIN32_INTERNAL_WAITERHELPERS_H
#define OSTREL_IO_WIN32_INTERNAL_WAITERHELPERS_H

// The helper threads with which a Waiter waits on more than 64 Events; internal to the library.
// Uses the system's thread, lock and event types, so this header includes windows.h.
#include "ostrel/io/_win32/Waiter.h"

// winsock2.h first: windows.h without WIN32_LEAN_AND_MEAN brings in the old winsock.h, which
// clashes with a winsock2.h that a TCP header or the application includes later.
#include <winsock2.h>

#include <windows.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace ostrel::io {

// The helper threads of one Waiter, one per group of Events, and their hand-over. Fields marked
// "lock" are guarded by lock; the loop alone uses the others, except a Group's wait list and
// events, which its helper reads only while watching, and the loop changes (but for appending)
// only while it is not.
struct Waiter::Helpers {
    // The loop's own Events while some are in groups; the loop's blocking wait adds "fired".
    static constexpr std::size_t ownShare = MAXIMUM_WAIT_OBJECTS - 1;
    // A helper's group: its Events plus its "stop" event.
    static constexpr std::size_t groupSize = MAXIMUM_WAIT_OBJECTS - 1;

    struct Group {
        Helpers* shared = nullptr;
        std::size_t index = 0;
        // The Events in the group; an Event's index is 64 + index * groupSize + its slot.
        Event* events[groupSize] = {};
        HANDLE handles[groupSize] = {};
        std::size_t count = 0;
        // Added to while watched: the helper does not watch the new Event's handle.
        bool dirty = false;
        HANDLE thread = nullptr;
        HANDLE stop = nullptr; // auto-reset: ends the helper's wait
        DWORD waitCount = 0;
        HANDLE waitList[MAXIMUM_WAIT_OBJECTS] = {};         // "stop", then a copy of handles
        CONDITION_VARIABLE armed = CONDITION_VARIABLE_INIT; // helper: a new arming
        bool watching = false;                              // lock: armed and not yet idle again
        bool stopping = false;                              // lock: "stop" was set
        Event* seen = nullptr;                              // lock: the Event the helper saw
        unsigned long long arming = 0;                      // lock: counts the armings
        unsigned long long taken = 0;                       // helper: the last arming taken
    };

    Helpers() = default;
    ~Helpers() { end(); }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Ends every helper thread and closes the event objects; the groups stay for the detaching.
    void end();
    // Starts g's helper watching the group's Events. False with the error on failure, and false
    // with no error while a helper's report waits for the loop: the loop must look first, or a
    // helper whose handle is still signalled would report it a second time.
    bool arm(Group& g, DWORD& error);
    // Ends the watch of the given groups (all when only is null) and returns once their helpers
    // are idle; true when a helper saw a handle since the loop last took "fired".
    bool stop(Group* only);
    // Reports to w the Events the helpers saw and clears their reports once the loop has taken
    // "fired", or takes "fired" itself when it has not; returns a helper's failure, or 0.
    DWORD takeReports(bool firedTaken, Waiter& w);
    // Moves event, which g's idle helper saw, into w's own share, trading places with the Event
    // at hand there when the share is full.
    void promote(Waiter& w, Group& g, Event* event);
    bool hasReports();
    // Whether g's helper is watching it; a helper that saw a handle ends its own watch.
    bool isWatching(const Group& g);
    // Makes sure one group has room for needed more Events.
    void makeRoom(std::size_t needed);
    // Puts event into a group with room, one whose helper is not watching first, so that
    // watches stay as they are.
    void place(Event* event);
    // Takes event out of its group, once the group's helper no longer watches it.
    void remove(Event* event);
    // Takes the Event at index i out of g, which no helper watches: the last one fills its slot.
    void takeOut(Group& g, std::size_t i);

    static DWORD WINAPI run(void* parameter);

    HANDLE fired = nullptr; // auto-reset: a helper saw a signalled handle
    std::vector<std::unique_ptr<Group>> groups;
    std::size_t inGroups = 0; // Events in groups
    std::size_t hand = 0;     // the loop's own Event that the next promotion moves to a group

    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE idle = CONDITION_VARIABLE_INIT; // loop: a helper stopped watching
    std::size_t reports = 0;                           // lock: helpers that set "fired"
    DWORD error = 0;                                   // lock: a helper's failed wait
    bool quit = false;                                 // lock
};

} // namespace ostrel::io

#endif
