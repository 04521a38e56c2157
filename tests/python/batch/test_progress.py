import pytest

from corvantide_batch.progress import Progress


def test_bar_shows_done_total_and_failures(capsys):
    with Progress(10, done=4, delay_seconds=0.0) as progress:
        progress.update(2, failed=1)
        assert progress.shown
        progress.update(3)
        assert (progress.done, progress.failed) == (9, 1)
    text = capsys.readouterr().err
    assert "9/10" in text and "failed=1" in text and "case/s" in text
    assert not progress.shown


@pytest.mark.parametrize(
    "options",
    [
        {"enabled": False, "delay_seconds": 0.0},  # progress=False
        {"enabled": True, "delay_seconds": 3600.0},  # a batch that ends before the delay
        {"enabled": True, "delay_seconds": 0.0, "done": 10},  # everything skipped on resume
    ],
    ids=["off", "short batch", "nothing to run"],
)
def test_no_bar(capsys, options):
    with Progress(10, **options) as progress:
        progress.update(0)
        progress.update(3, failed=1)
        assert not progress.shown
    assert capsys.readouterr().err == ""
