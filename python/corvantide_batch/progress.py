"""The progress bar of a batch, through ``tqdm.auto`` (a terminal or Jupyter).

The bar is updated by the thread that waits for the batch, from the cases the
core hands over; no core thread ever calls into Python. It appears only once
a batch has run for ``delay_seconds`` (a second by default), so short batches
print nothing; ``progress=False`` turns it off. It shows done / total, the
rate, the time left, and the failures so far.
"""

from __future__ import annotations

import time
from typing import Any

__all__ = ["Progress"]


class Progress:
    """Counts finished cases; shows a tqdm bar after ``delay_seconds``."""

    def __init__(self, total: int, *, enabled: bool = True, done: int = 0, failed: int = 0,
                 delay_seconds: float = 1.0, description: str = "cases") -> None:
        self.total = total
        self.done = done
        self.failed = failed
        self._initial = done
        self._enabled = enabled and total > done
        self._delay_seconds = delay_seconds
        self._description = description
        self._started = time.monotonic()
        self._bar: Any = None

    @property
    def shown(self) -> bool:
        return self._bar is not None

    def update(self, finished: int, failed: int = 0) -> None:
        """``finished`` more cases are done, ``failed`` of them not successfully."""
        self.done += finished
        self.failed += failed
        if not self._enabled:
            return
        if self._bar is None:
            if time.monotonic() - self._started < self._delay_seconds:
                return
            self._open()
        else:
            self._bar.update(finished)
        if failed:
            self._bar.set_postfix(failed=self.failed, refresh=False)

    def _open(self) -> None:
        from tqdm.auto import tqdm

        # The rate and time left count only the cases of this run, not those skipped on resume.
        self._bar = tqdm(total=self.total, initial=self._initial, desc=self._description, unit="case",
                         dynamic_ncols=True, smoothing=0.05)
        # Count the time since the batch began, not since the bar appeared (tqdm's clock is its own).
        self._bar.start_t = self._bar._time() - (time.monotonic() - self._started)
        self._bar.update(self.done - self._initial)
        self._bar.set_postfix(failed=self.failed)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.set_postfix(failed=self.failed, refresh=False)
            self._bar.close()
            self._bar = None

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
