"""The progress bar of a sizing search, through ``tqdm.auto``: simulations
done of the budget, the best objective so far and the share of feasible
candidates. It appears once the search has run for ``delay_seconds``;
``enabled=False`` turns it off."""

from __future__ import annotations

import time
from collections.abc import Sequence
from typing import Any

from .cli_parameters import format_number

__all__ = ["SearchProgress"]


class SearchProgress:
    """Shows the search's state after each generation."""

    def __init__(self, budget: int, objectives: Sequence[Any], *, enabled: bool | None = None,
                 delay_seconds: float = 1.0) -> None:
        self.budget = budget
        self._objectives = list(objectives)
        self._enabled = enabled is not False
        self._delay_seconds = 0.0 if enabled else delay_seconds
        self._started = time.monotonic()
        self._bar: Any = None
        self._shown = 0

    def show(self, study: Any) -> None:
        """Updates the bar from a ``_Study`` (simulations, candidates, best)."""
        if not self._enabled:
            return
        if self._bar is None:
            if time.monotonic() - self._started < self._delay_seconds:
                return
            from tqdm.auto import tqdm

            self._bar = tqdm(total=self.budget, desc="simulations", unit="sim", dynamic_ncols=True)
        done = min(study.simulations, self.budget)
        self._bar.update(done - self._shown)
        self._shown = done
        best = study.best()
        count = len(study.candidates)
        feasible = len(study.feasible())
        text = "-" if best is None else format_number(best.objective[0]) if best.objective[0] is not None else "-"
        self._bar.set_postfix({f"best {self._objectives[0].measure}": text,
                               "feasible": f"{feasible}/{count}" + (f" ({100 * feasible / count:.0f} %)"
                                                                    if count else "")}, refresh=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def __enter__(self) -> SearchProgress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
