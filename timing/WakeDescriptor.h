#pragma once

/** An eventfd one thread signals to wake another that polls it (among other descriptors, or
    alone). No allocation, no lock. */
class WakeDescriptor
{
public:
    WakeDescriptor();
    ~WakeDescriptor();

    /** The descriptor, readable once signalled; -1 if none could be made. */
    int get() const noexcept { return descriptor; }

    /** Makes the descriptor readable, waking whoever polls it. */
    void signal() noexcept;

    /** Empties it after a wake. */
    void clear() noexcept;

    /** Sleeps until signalled, then empties it. */
    void wait() noexcept;

private:
    int descriptor = -1;

    WakeDescriptor (const WakeDescriptor&) = delete;
    WakeDescriptor& operator= (const WakeDescriptor&) = delete;
};
