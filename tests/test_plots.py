"""The commands' figures (exokern.cli.plots): what each panel shows and where its labels go."""

import io

import numpy as np
import pytest

from exokern.atmosphere import R_JUPITER
from exokern.cli import plots, spectrum


@pytest.mark.parametrize("wn_min, wn_max, zooms", [
    ("10000", "20000", ["Na D", "K D"]),
    ("9000", "14000", ["K D"]),  # K inside, Na beyond the short end
    ("2500", "9000", []),
])
def test_figures_close_up_the_doublets_inside_the_spectrum_alone(wn_min, wn_max, zooms,
                                                                 tmp_path, monkeypatch):
    figure = pytest.importorskip("matplotlib.figure")
    made = []
    monkeypatch.setattr(plots, "_figure",
                        lambda **options: made.append(figure.Figure(**options)) or made[-1])
    assert spectrum.main(["--layers", "20", "--resolution", "3000", "--geometry", "both",
                          "--wn-min", wn_min, "--wn-max", wn_max, "--output", str(tmp_path)]) == 0
    assert len(made) == 2
    for fig in made:
        closeups = [ax for ax in fig.axes if "D wavelength" in ax.get_xlabel()]
        assert [ax.get_xlabel().split(" wavelength")[0] for ax in closeups] == zooms
        for ax in closeups:  # each with its own labelled scale, none empty
            assert ax.lines and all(t.get_text() for t in ax.get_yticklabels())
        for ax in fig.axes:  # the lines' tags lie on their axes
            low, high = sorted(ax.get_xlim())
            for tag in ax.texts:
                assert low <= tag.xy[0] <= high, (tag.get_text(), tag.xy)  # annotations


def test_the_corner_plot_names_units_and_powers_of_ten_without_offsets(monkeypatch):
    figure = pytest.importorskip("matplotlib.figure")
    pytest.importorskip("dynesty")
    made = []
    monkeypatch.setattr(plots, "_figure",
                        lambda **options: made.append(figure.Figure(**options)) or made[-1])
    rng = np.random.default_rng(1)
    samples = np.column_stack([R_JUPITER + 1e7 * rng.standard_normal(2000),
                               1400.0 + 0.01 * rng.standard_normal(2000),
                               rng.standard_normal(2000), rng.uniform(0.5, 3.0, 2000)])
    labels = [("rplanet", "cm"), ("isothermal", "K"), ("na", "dex"), ("error_scale", "1")]
    plots.corner(io.BytesIO(), "the retrieval's title", samples, np.full(2000, 1 / 2000), labels,
                 [R_JUPITER, 1400.0, 0.0, None])
    axes = np.array(made[0].axes).reshape(4, 4)
    assert [ax.get_xlabel() for ax in axes[-1]] == [
        "rplanet (10$^{9}$ cm)", "isothermal (K)", "na (dex)", "error_scale"]
    assert axes[0, 0].get_title().startswith("rplanet = ${7.14")  # in its label's power of ten
    assert "the retrieval's title" in [text.get_text() for text in made[0].texts]
    for ax in axes.flat:
        assert ax.xaxis.get_offset_text().get_text() == ""
        assert ax.yaxis.get_offset_text().get_text() == ""
