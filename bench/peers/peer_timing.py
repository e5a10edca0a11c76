"""Timing shared by the peer scripts beside it (they import it from their own folder)."""
import statistics
import time


def median_ms(work, runs):
    """The median wall time of `runs` calls of `work`, in milliseconds."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)
