"""Group keys, category_balance_augment and the category-balance meta-estimators."""
import math
import pickle

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils._param_validation import InvalidParameterError

import brel.augmentation._category_balance_augmentation as cb
from brel.augmentation import (
    CategoryBalanceAugmentedClassifier,
    CategoryBalanceAugmentedRegressor,
    category_balance_augment,
)

MODE_MESSAGE = "sample_weight_mode must be one of {'passthrough','generate'}"
NAN = cb._NAN_GROUP


# ---------------------------------------------------------------- reference model


def _ref_is_nan(x):
    try:
        return x != x
    except Exception:
        return False


def ref_resolve(X, columns):
    """The documented resolution, step for step."""
    n = len(X)
    has_columns = hasattr(X, "columns")
    entries = [columns] if isinstance(columns, (str, int)) else list(columns)
    if has_columns and any(isinstance(c, str) for c in entries):
        cols = list(entries)
        if len(cols) == 1:
            names = [str(cols[0])]
            idxs = [int(X.columns.get_loc(cols[0]))]
            values = np.asarray(X[cols[0]])
        else:
            names = [str(c) for c in cols]
            idxs = [int(X.columns.get_loc(c)) for c in cols]
            values = np.asarray(X[cols])
    else:
        X_arr = np.asarray(X)
        if X_arr.ndim == 1:
            X_arr = X_arr.reshape(-1, 1)
        idxs = [int(v) for v in entries]
        if any(i < 0 or i >= X_arr.shape[1] for i in idxs):
            raise IndexError("columns index out of bounds")
        names = [str(X.columns[i]) for i in idxs] if has_columns else None
        values = X_arr[:, idxs]
    if values.ndim == 1:
        values = values.reshape(-1, 1)
    keys = np.empty(n, dtype=object)
    for i in range(n):
        keys[i] = tuple(NAN if _ref_is_nan(x) else x for x in values[i, :])
    return names, idxs, keys


def ref_groups(keys):
    groups = {}
    for i, k in enumerate(keys):
        groups.setdefault(k, []).append(i)
    return groups


def ref_augment(X, y, columns, balance_strength=1.0, shuffle=True, seed=0,
                sample_weight=None, mode="passthrough"):
    """The documented augmentation, call for call on RandomState(seed)."""
    _, _, keys = ref_resolve(X, columns)
    from sklearn.utils import check_X_y

    X_arr, y_arr = check_X_y(X, y, multi_output=True, dtype=None, ensure_all_finite="allow-nan")
    n = X_arr.shape[0]
    rng = np.random.RandomState(seed)
    groups = ref_groups(keys)
    n_max = max(len(v) for v in groups.values())
    target_base = int(np.ceil(n_max * float(balance_strength)))
    if mode.lower() == "generate":
        w = np.ones(n, dtype=float)
        for idxs in groups.values():
            n_g = len(idxs)
            if n_g < n_max:
                f = float(max(n_g, target_base)) / float(n_g)
                if f > 1.0:
                    w[idxs] = f
        if sample_weight is not None:
            w = w * np.asarray(sample_weight, dtype=float)
        return X_arr, y_arr, w
    aug = []
    for idxs in groups.values():
        n_g = len(idxs)
        target = n_g if n_g >= n_max else max(n_g, target_base)
        add = target - n_g
        if add > 0:
            aug.extend(idxs + rng.choice(idxs, size=add, replace=True).tolist())
        else:
            aug.extend(idxs)
    aug = np.asarray(aug, dtype=int)
    X_aug = X.iloc[aug] if hasattr(X, "iloc") else X_arr[aug]
    y_aug = y.iloc[aug] if hasattr(y, "iloc") else y_arr[aug]
    if shuffle:
        order = rng.permutation(len(aug))
        X_aug = X_aug.iloc[order] if hasattr(X_aug, "iloc") else X_aug[order]
        y_aug = y_aug.iloc[order] if hasattr(y_aug, "iloc") else y_aug[order]
    return X_aug, y_aug, None


def assert_same(got, want):
    if want is None:
        assert got is None
    elif hasattr(want, "iloc"):
        assert type(got) is type(want)
        pd.testing.assert_frame_equal(got, want) if want.ndim == 2 else pd.testing.assert_series_equal(got, want)
    else:
        assert isinstance(got, np.ndarray)
        assert got.dtype == want.dtype and got.shape == want.shape
        if got.dtype == object:
            for a, b in zip(got.ravel(), want.ravel()):
                assert a is b or a == b or (a != a and b != b)
        else:
            np.testing.assert_array_equal(got, want)


def group_lists(keys):
    return list(cb._compute_group_indices(keys).values())


# ---------------------------------------------------------------- data

rs = np.random.RandomState(3)
_G = np.array([0, 1, 0, 2, 0, 1, 0, 3, 0, 0, 2, 1])  # sizes 6, 3, 2, 1


def _float_with_nan():
    X = np.column_stack([_G.astype(float), rs.rand(12)])
    X[[3, 10, 11], 0] = np.nan
    return X


def _object_mixed():
    col = np.array([1, 1.0, True, None, np.nan, "a", None, float("nan"), 2, "a", 1, 2], dtype=object)
    return np.column_stack([col, np.arange(12.0)])


def _frame():
    return pd.DataFrame({"num": rs.rand(12), "g": list("abacabadaabc"), "k": _G})


DATASETS = {
    "float column with NaN": (_float_with_nan(), 0),
    "int column": (np.column_stack([_G, np.arange(12)]), 0),
    "two columns": (np.column_stack([_G % 2, _G // 2, np.arange(12)]), [0, 1]),
    "same column twice": (np.column_stack([_G, np.arange(12)]), [0, 0]),
    "no column": (np.column_stack([_G, np.arange(12)]), []),
    "bool column": (np.column_stack([_G == 0, _G > 1]), 1),
    "object column": (_object_mixed(), 0),
    "string position": (np.column_stack([_G, np.arange(12)]), "0"),
    "float position": (np.column_stack([_G, np.arange(12)]), [0.7]),
    "frame label": (_frame(), "g"),
    "frame labels": (_frame(), ["g", "k"]),
    "frame mixed label and position": (pd.DataFrame({"a": _G, 1: _G % 2, "z": rs.rand(12)}), ["a", 1]),
    "frame positions": (_frame(), [2, 1]),
    "series": (pd.Series(_G), 0),
    "list of rows": ([[int(g), float(i)] for i, g in enumerate(_G)], 0),
}


@pytest.fixture(params=list(DATASETS), ids=list(DATASETS))
def dataset(request):
    return DATASETS[request.param]


# A one-dimensional X resolves, but the augmentation refuses it (check_X_y).
@pytest.fixture(params=[k for k in DATASETS if k != "series"])
def table(request):
    return DATASETS[request.param]


# ---------------------------------------------------------------- group keys


def test_resolution_matches_the_documented_steps(dataset):
    X, columns = dataset
    names, idxs, keys = cb._resolve_columns_and_groups(X, columns)
    ref_names, ref_idxs, ref_keys = ref_resolve(X, columns)
    assert names == ref_names and idxs == ref_idxs
    assert all(type(i) is int for i in idxs)
    assert keys.dtype == object and keys.shape == (len(X),)
    assert [tuple(map(type, k)) for k in keys] == [tuple(map(type, k)) for k in ref_keys]
    assert list(keys) == list(ref_keys)
    assert group_lists(keys) == list(ref_groups(ref_keys).values())


def test_python_equality_decides_the_groups():
    X = _object_mixed()
    _, _, keys = cb._resolve_columns_and_groups(X, 0)
    groups = group_lists(keys)
    # 1, 1.0 and True share a group; None is its own; every NaN is one group.
    assert groups == [[0, 1, 2, 10], [3, 6], [4, 7], [5, 9], [8, 11]]
    assert keys[4] == (NAN,) and keys[4][0] is NAN and keys[7][0] is NAN
    assert keys[3] == (None,)


def test_nan_keys_are_one_sentinel_across_calls():
    X = np.array([[np.nan], [1.0], [np.nan]])
    _, _, a = cb._resolve_columns_and_groups(X, 0)
    _, _, b = cb._resolve_columns_and_groups(X.astype(np.float32), [0])
    assert a[0] == a[2] == b[0] and a[0][0] is NAN and b[2][0] is NAN
    assert len({a[0], b[0]}) == 1


def test_keys_hold_what_indexing_yields():
    X = np.array([[1, 2], [3, 4]], dtype=np.int32)
    _, _, keys = cb._resolve_columns_and_groups(X, [1, 0])
    assert keys[0] == (2, 1) and type(keys[0][0]) is np.int32
    objs = np.array([[object()], [object()]], dtype=object)
    _, _, keys = cb._resolve_columns_and_groups(objs, 0)
    assert keys[1][0] is objs[1, 0]


NUMERIC_CASES = {
    "float64 NaN and signed zeros": np.array([0.0, -0.0, np.nan, 1.5, np.nan, 0.0, -np.inf, np.inf, 1.5]),
    "float32": np.array([0.1, np.nan, 0.1, -0.0, 0.0, 3.0], dtype=np.float32),
    "float16": np.array([0.1, np.nan, 0.1, -0.0, 0.0, 65504.0], dtype=np.float16),
    "int64 extremes": np.array([np.iinfo(np.int64).min, -1, np.iinfo(np.int64).max, -1, 0], dtype=np.int64),
    "uint64 above int64": np.array([2**64 - 1, 2**63, 2**64 - 1, 1], dtype=np.uint64),
    "int8": np.array([-128, 127, -128, 0], dtype=np.int8),
    "uint16": np.array([65535, 0, 65535, 1], dtype=np.uint16),
    "bool": np.array([True, False, False, True]),
}


@pytest.mark.parametrize("values", list(NUMERIC_CASES.values()), ids=list(NUMERIC_CASES))
@pytest.mark.parametrize("width", [1, 2])
def test_numeric_arrays_group_like_their_object_copies(values, width):
    X = np.column_stack([values] + [values[::-1]] * (width - 1))
    cols = list(range(width))
    _, _, fast = cb._resolve_columns_and_groups(X, cols)
    _, _, slow = cb._resolve_columns_and_groups(X.astype(object), cols)
    assert group_lists(fast) == group_lists(slow) == list(ref_groups(ref_resolve(X, cols)[2]).values())
    assert list(fast) == list(ref_resolve(X, cols)[2])


def _layouts():
    rng = np.random.RandomState(5)
    base = rng.randint(0, 4, (40, 5)).astype(float)
    base[::7, 2] = np.nan
    # More rows than the copy reads at a time: it copies every column from a tile of rows
    # before it reads the next tile.
    tall = rng.randint(0, 100, (1500, 5)).astype(float)
    return {
        "C order": base,
        "Fortran order": np.asfortranarray(base),
        "every other row, columns reversed": base[::2, ::-1],
        "rows reversed": base[::-1],
        "int32": base[:, [0, 1, 3, 4]].astype(np.int32),
        "int8": np.ascontiguousarray(base[:, [0, 1, 3, 4]], dtype=np.int8),
        "float16": base.astype(np.float16),
        "float32": base.astype(np.float32),
        "big-endian float": base.astype(">f8"),
        "unaligned": np.frombuffer(b"\0" + base.tobytes(), offset=1).reshape(base.shape),
        "str": base.astype("U3"),
        "object": base.astype(object)[::-1],
        "datetime64": base[:, [0, 1, 3]].astype("datetime64[D]"),
        "complex": base + 1j,
        "one column": base[:, :1],
        "1,500 rows": tall,
        "1,500 rows, object, columns reversed": tall.astype(object)[:, ::-1],
    }


@pytest.mark.parametrize("name", list(_layouts()))
@pytest.mark.parametrize("cols", [[0], [2, 0], [0, 0]])
def test_grouping_columns_are_copied_as_numpy_indexes_them(name, cols):
    X = _layouts()[name]
    cols = [c for c in cols if c < X.shape[1]]
    keys = cb._resolve_columns_and_groups(X, cols)[2]
    expected = ref_resolve(X, cols)[2]
    assert list(keys) == list(expected)
    assert [tuple(map(type, k)) for k in keys] == [tuple(map(type, k)) for k in expected]


def test_a_replaced_nan_test_is_used(monkeypatch):
    calls = []

    def is_nan(x):
        calls.append(x)
        return False

    monkeypatch.setattr(cb, "_is_nan_scalar", is_nan)
    X = np.array([[np.nan], [1.0], [np.nan]])
    _, _, keys = cb._resolve_columns_and_groups(X, 0)
    assert len(calls) == 3
    assert keys[0][0] is not NAN and math.isnan(keys[0][0])
    # NaN != NaN as dict keys once they are no longer folded: three groups.
    assert len(cb._compute_group_indices(keys)) == 3


def test_is_nan_scalar_contract():
    assert cb._is_nan_scalar(np.float64("nan")) is np.True_
    assert cb._is_nan_scalar(1) is False

    class Boom:
        def __ne__(self, other):
            raise ValueError("no")

    class Interrupting:
        def __ne__(self, other):
            raise KeyboardInterrupt

    assert cb._is_nan_scalar(Boom()) is False
    with pytest.raises(KeyboardInterrupt):
        cb._is_nan_scalar(Interrupting())
    arr = np.array([1.0, np.nan])
    np.testing.assert_array_equal(cb._is_nan_scalar(arr), [False, True])


def test_as_numpy_2d():
    assert cb._as_numpy_2d([1, 2, 3]).shape == (3, 1)
    a = np.zeros((2, 3))
    assert cb._as_numpy_2d(a) is a
    assert cb._as_numpy_2d(np.zeros((2, 3, 4))).shape == (2, 3, 4)


def test_group_index_order_and_hashability():
    assert cb._compute_group_indices([("b",), ("a",), ("b",)]) == {("b",): [0, 2], ("a",): [1]}
    assert list(cb._compute_group_indices([("b",), ("a",), ("b",)])) == [("b",), ("a",)]
    with pytest.raises(TypeError):
        cb._compute_group_indices([([1],)])


def test_zero_rows_give_no_keys():
    names, idxs, keys = cb._resolve_columns_and_groups(np.zeros((0, 2)), 1)
    assert (names, idxs, keys.shape, keys.dtype) == (None, [1], (0,), object)
    assert cb._compute_group_indices(keys) == {}


class _Sized:
    """Has a length, but NumPy makes a zero-dimensional object array of it."""

    def __len__(self):
        return 2


@pytest.mark.parametrize("X, columns, exc, match", [
    (_Sized(), -1, IndexError, "^columns index out of bounds$"),
    (_Sized(), 0, IndexError, "tuple index out of range"),
    (np.zeros((4, 3)), [3], IndexError, "^columns index out of bounds$"),
    (np.zeros((4, 3)), -1, IndexError, "^columns index out of bounds$"),
    (np.zeros(4), 1, IndexError, "^columns index out of bounds$"),
    (np.zeros((4, 3)), "a", ValueError, "invalid literal for int"),
    (np.zeros((4, 3)), None, TypeError, "not iterable"),
    (np.zeros((4, 3)), np.int64(1), TypeError, "not iterable"),
    (pd.DataFrame({"a": [1, 2]}), "b", KeyError, "b"),
    (np.float64(3.0), 0, TypeError, "len"),
])
def test_resolution_errors(X, columns, exc, match):
    with pytest.raises(exc, match=match):
        cb._resolve_columns_and_groups(X, columns)


def test_duplicated_table_label_fails_in_int():
    X = pd.DataFrame([[1, 2, 3]], columns=["a", "a", "b"])
    with pytest.raises(TypeError):
        cb._resolve_columns_and_groups(X, "a")


def test_truth_of_a_missing_marker_is_not_swallowed():
    X = np.array([[1, 0], [pd.NA, 0], [1, 0]], dtype=object)
    with pytest.raises(TypeError, match="ambiguous"):
        cb._resolve_columns_and_groups(X, 0)
    with pytest.raises(TypeError, match="ambiguous"):
        cb._resolve_columns_and_groups(X, [0, 1])


class _Label(str):
    pass


_AB = pd.DataFrame({"a": [1, 2, 1], "b": [3, 4, 3]})


@pytest.mark.parametrize("X, columns, names", [
    (_AB, np.array(["a"]), ["a"]),
    (_AB, np.array(["b", "a"]), ["b", "a"]),
    (_AB, [_Label("a")], ["a"]),
    (pd.DataFrame([[1, 2], [3, 4]], columns=pd.Index([_Label("a"), _Label("b")], dtype=object)), [1, 0], ["b", "a"]),
])
def test_column_names_are_plain_str(X, columns, names):
    got, _, _ = cb._resolve_columns_and_groups(X, columns)
    assert got == names and all(type(n) is str for n in got)
    w = CategoryBalanceAugmentedRegressor(Ridge(), columns=columns).fit(X, np.arange(len(X), dtype=float))
    assert all(type(n) is str for n in w.column_names_)


def test_table_positions_give_labels_as_str():
    X = pd.DataFrame({"a": [1, 2], "b": [3, 4], 7: [5, 6]})
    assert cb._resolve_columns_and_groups(X, [0, 2])[:2] == (["a", "7"], [0, 2])
    assert cb._resolve_columns_and_groups(X, [])[:2] == ([], [])
    assert cb._resolve_columns_and_groups(np.zeros((2, 2)), [])[:2] == (None, [])


# ---------------------------------------------------------------- category_balance_augment


@pytest.mark.parametrize("shuffle", [True, False])
@pytest.mark.parametrize("strength", [1.0, 0.5, 2.0, 1.1])
def test_augment_matches_the_documented_draws(table, shuffle, strength):
    X, columns = table
    y = np.arange(len(X), dtype=float)
    got = category_balance_augment(X, y, columns=columns, balance_strength=strength,
                                   shuffle=shuffle, random_state=7)
    want = ref_augment(X, y, columns, strength, shuffle, 7)
    for g, w in zip(got, want):
        assert_same(g, w)


class _OwnRandomState(np.random.RandomState):
    """Not NumPy's own generator type: the groups' positions are handed over as lists."""


@pytest.mark.parametrize("dtype, generator", [
    (float, np.random.RandomState),   # native groups, index arrays joined in blocks
    (float, _OwnRandomState),         # native groups, positions as one long list
    (object, np.random.RandomState),  # keys grouped by the interpreter's rules
])
def test_many_groups_are_joined_as_one_array(dtype, generator):
    """Twelve thousand groups, over a hundred thousand positions: far more pieces and
    positions than one block of the join holds, and the same rows as the documented
    single join."""
    rs = np.random.RandomState(0)
    X = np.column_stack([rs.randint(0, 12_000, 40_000), rs.rand(40_000)]).astype(dtype)
    y = rs.rand(40_000)
    got = category_balance_augment(X, y, columns=0, random_state=generator(5))
    want = ref_augment(X, y, 0, seed=5)
    assert len(got[0]) > 100_000
    for g, w in zip(got, want):
        assert_same(g, w)


@pytest.mark.parametrize("strength", [1.0, 0.5, 3.0])
def test_generate_matches_the_documented_weights(table, strength):
    X, columns = table
    y = np.arange(len(X), dtype=float)
    sw = np.linspace(0.5, 2.0, len(X))
    for weights in (None, sw):
        got = category_balance_augment(X, y, columns=columns, balance_strength=strength,
                                       sample_weight=weights, sample_weight_mode="generate")
        want = ref_augment(X, y, columns, strength, sample_weight=weights, mode="generate")
        for g, w in zip(got, want):
            assert_same(g, w)


def test_documented_examples():
    X = np.array([["a"], ["b"], ["a"], ["c"], ["a"]], dtype=object)
    y = np.arange(5)
    _, _, w = category_balance_augment(X, y, columns=0, sample_weight_mode="generate")
    np.testing.assert_array_equal(w, [1.0, 3.0, 1.0, 3.0, 1.0])
    _, _, w = category_balance_augment(X, y, columns=0, balance_strength=2.0, sample_weight_mode="generate")
    np.testing.assert_array_equal(w, [1.0, 6.0, 1.0, 6.0, 1.0])
    Xa, ya, w = category_balance_augment(X, y, columns=0, shuffle=False, random_state=0)
    np.testing.assert_array_equal(ya, [0, 2, 4, 1, 1, 1, 3, 3, 3])
    assert w is None
    Xa, ya, _ = category_balance_augment(X, y, columns=0, balance_strength=2.0, shuffle=False)
    assert len(ya) == 15
    # sizes 10, 4, 6 at strength 0.5: target 5
    g = np.array([0] * 10 + [1] * 4 + [2] * 6)[:, None]
    _, _, w = category_balance_augment(g, np.zeros(20), columns=0, balance_strength=0.5,
                                       sample_weight_mode="generate")
    np.testing.assert_array_equal(np.unique(w), [1.0, 1.25])
    # interleaved groups come back grouped
    _, ya, _ = category_balance_augment(np.array([[0], [1], [0], [1]]), np.arange(4), columns=0, shuffle=False)
    np.testing.assert_array_equal(ya, [0, 2, 1, 3])


@pytest.mark.parametrize("n_max, strength, target", [(3, 1.1, 4), (10, 1.1, 11), (100, 0.29, 29)])
def test_target_size_is_a_float_product_rounded_up(n_max, strength, target):
    g = np.array([0] * n_max + [1])[:, None]
    _, ya, _ = category_balance_augment(g, np.arange(n_max + 1), columns=0, balance_strength=strength)
    assert (ya == n_max).sum() == max(1, target) and len(ya) == n_max + max(1, target)


def test_numeric_grouping_matches_the_object_path(monkeypatch):
    """The native grouping of numeric columns against the dict of the module's functions."""
    rng = np.random.RandomState(1)
    g = rng.choice([0.0, -0.0, 1.5, np.nan, 7.0], size=300, p=[0.4, 0.1, 0.3, 0.15, 0.05])
    X = np.column_stack([g, rng.randint(0, 3, 300), rng.rand(300)])
    y = rng.rand(300, 2)
    sw = rng.rand(300)
    results = {}
    for name in ("native", "dict"):
        if name == "dict":
            monkeypatch.setattr(cb, "_compute_group_indices", lambda keys: ref_groups(keys))
        for cols in (0, [0, 1], [1, 0, 1], 2, [0, 2]):  # column 2: every row its own group
            for kw in ({"random_state": 3}, {"shuffle": False, "random_state": 3},
                       {"sample_weight_mode": "generate", "sample_weight": sw}):
                results.setdefault((str(cols), str(sorted(kw))), []).append(
                    category_balance_augment(X, y, columns=cols, **kw))
    for native, by_dict in results.values():
        for a, b in zip(native, by_dict):
            assert_same(a, b)


def test_object_column_groups_like_numeric_column():
    X = np.column_stack([_G.astype(float), np.arange(12.0)])
    a = category_balance_augment(X, _G, columns=0, random_state=4)
    b = category_balance_augment(X.astype(object), _G, columns=0, random_state=4)
    np.testing.assert_array_equal(a[0], b[0].astype(float))
    np.testing.assert_array_equal(a[1], b[1])


def test_tables_come_back_as_tables():
    X = _frame()
    y = pd.Series(np.arange(12.0), index=X.index)
    Xa, ya, w = category_balance_augment(X, y, columns="g", random_state=0)
    assert isinstance(Xa, pd.DataFrame) and isinstance(ya, pd.Series) and w is None
    assert list(Xa.columns) == list(X.columns) and Xa.index.has_duplicates
    np.testing.assert_array_equal(Xa.index, ya.index)
    Xg, yg, w = category_balance_augment(X, y, columns="g", sample_weight_mode="generate")
    assert isinstance(Xg, np.ndarray) and Xg.shape == X.shape and isinstance(yg, np.ndarray)


@pytest.mark.parametrize("mode", ["passthrough", "generate"])
def test_y_keeps_its_dimensionality(mode):
    X = np.column_stack([_G, np.arange(12)])
    for y in (np.arange(12.0), np.arange(24.0).reshape(12, 2)):
        _, ya, _ = category_balance_augment(X, y, columns=0, sample_weight_mode=mode)
        assert ya.ndim == y.ndim


def test_generate_returns_the_validated_arrays_unchanged():
    X = np.column_stack([_G, np.arange(12)]).astype(float)
    y = np.arange(12.0)
    Xg, yg, w = category_balance_augment(X, y, columns=0, sample_weight_mode="generate")
    assert Xg is X and yg is y and w.dtype == np.float64


def test_passthrough_rows_stay_paired_after_shuffling():
    X = np.column_stack([_G, np.arange(12)])
    Xa, ya, _ = category_balance_augment(X, X[:, 1] * 10, columns=0, random_state=2)
    np.testing.assert_array_equal(Xa[:, 1] * 10, ya)
    assert np.bincount(Xa[:, 0]).tolist() == [6, 6, 6, 6]


def test_single_group_keeps_input_order():
    X = np.column_stack([np.ones(5), np.arange(5)])
    Xa, ya, _ = category_balance_augment(X, np.arange(5), columns=[], shuffle=False)
    np.testing.assert_array_equal(ya, np.arange(5))


def test_generator_use():
    X = np.column_stack([_G, np.arange(12)])
    rng = np.random.RandomState(0)
    before = rng.get_state()[1].copy()
    category_balance_augment(X, _G, columns=0, sample_weight_mode="generate", random_state=rng)
    assert np.array_equal(rng.get_state()[1], before)
    # equal groups: no choice, exactly one permutation
    X2 = np.array([[0], [1], [0], [1]])
    rng, ref = np.random.RandomState(5), np.random.RandomState(5)
    category_balance_augment(X2, np.arange(4), columns=0, random_state=rng)
    ref.permutation(4)
    assert rng.randint(1 << 30) == ref.randint(1 << 30)
    a = category_balance_augment(X, _G, columns=0, random_state=11)
    b = category_balance_augment(X, _G, columns=0, random_state=11)
    np.testing.assert_array_equal(a[0], b[0])


def test_other_generator_objects_get_the_documented_calls(monkeypatch):
    calls = []

    class Recorder:
        def __init__(self, seed):
            self.rs = np.random.RandomState(seed)

        def choice(self, a, size, replace):
            calls.append(("choice", a, size, replace))
            return self.rs.choice(a, size=size, replace=replace)

        def permutation(self, n):
            calls.append(("permutation", n))
            return self.rs.permutation(n)

    monkeypatch.setattr(cb, "check_random_state", Recorder)
    X = np.array([[0], [1], [0], [1], [0], [0], [2]])  # sizes 4, 2, 1
    y = np.arange(7)
    got = category_balance_augment(X, y, columns=0, random_state=3)
    assert calls == [("choice", [1, 3], 2, True), ("choice", [6], 3, True), ("permutation", 12)]
    assert [type(call[1]) for call in calls[:2]] == [list, list]
    for g, w in zip(got, ref_augment(X, y, 0, seed=3)):
        assert_same(g, w)


def test_the_sentinel_is_looked_up_where_a_nan_is_met(monkeypatch):
    X = np.array([[1.0], [np.nan], [np.nan], [1.0], [1.0]])
    other = object()
    monkeypatch.setattr(cb, "_NAN_GROUP", other)
    _, _, keys = cb._resolve_columns_and_groups(X, 0)
    assert keys[1][0] is other and keys[2][0] is other
    monkeypatch.setattr(cb, "_NAN_GROUP", [])
    with pytest.raises(TypeError, match="unhashable"):
        category_balance_augment(X, np.arange(5), columns=0)
    monkeypatch.delattr(cb, "_NAN_GROUP")
    with pytest.raises(NameError, match="_NAN_GROUP"):
        category_balance_augment(X, np.arange(5), columns=0)
    Xa, _, _ = category_balance_augment(np.nan_to_num(X), np.arange(5), columns=0, shuffle=False)
    np.testing.assert_array_equal(Xa[:, 0], [1, 1, 1, 0, 0, 0])


def test_nan_group_grows():
    X = np.array([[1.0], [np.nan], [np.nan], [1.0], [1.0]])
    Xa, _, _ = category_balance_augment(X, np.arange(5), columns=0, shuffle=False)
    assert np.isnan(Xa[:, 0]).sum() == 3 and len(Xa) == 6


@pytest.mark.parametrize("sw, match", [
    (np.ones((5, 1)), r"^sample_weight should have shape \(5,\), got \(5, 1\)$"),
    (np.ones(4), r"^sample_weight should have shape \(5,\), got \(4,\)$"),
    (2.0, r"^sample_weight should have shape \(5,\), got \(\)$"),
    (np.array([1, -1, 1, 1, 1]), "^sample_weight must be non-negative$"),
])
def test_generate_weight_checks(sw, match):
    X = np.array([[0], [1], [0], [1], [0]])
    with pytest.raises(ValueError, match=match):
        category_balance_augment(X, np.arange(5), columns=0, sample_weight=sw, sample_weight_mode="generate")
    # passthrough ignores them
    assert category_balance_augment(X, np.arange(5), columns=0, sample_weight=sw)[2] is None


def test_generate_accepts_zero_and_nan_weights():
    X = np.array([[0], [1], [0]])
    _, _, w = category_balance_augment(X, np.arange(3), columns=0, sample_weight=np.zeros(3),
                                       sample_weight_mode="generate")
    np.testing.assert_array_equal(w, 0.0)
    _, _, w = category_balance_augment(X, np.arange(3), columns=0, sample_weight=[1, np.nan, 1],
                                       sample_weight_mode="generate")
    assert np.isnan(w[1])
    with pytest.raises(ValueError):
        category_balance_augment(X, np.arange(3), columns=0, sample_weight=["a", "b", "c"],
                                 sample_weight_mode="generate")


@pytest.mark.parametrize("kwargs", [
    {"balance_strength": 0},
    {"balance_strength": float("inf")},
    {"balance_strength": float("nan")},
    {"balance_strength": "1"},
    {"shuffle": "yes"},
    {"random_state": "seed"},
    {"sample_weight_mode": "Generate"},
    {"sample_weight_mode": "consume"},
    {"columns": None},
    {"columns": 1.5},
])
def test_parameter_validation(kwargs):
    args = {"columns": 0, **kwargs}
    with pytest.raises(InvalidParameterError, match="category_balance_augment"):
        category_balance_augment(np.zeros((3, 2)), np.zeros(3), **args)


def test_call_errors():
    X, y = np.zeros((3, 2)), np.zeros(3)
    with pytest.raises(TypeError):
        category_balance_augment(X, y)
    with pytest.raises(TypeError):
        category_balance_augment(X, y, 0)
    with pytest.raises(TypeError):
        category_balance_augment(X, y, columns=0, colums=1)


def test_check_order():
    # the resolution comes before the validation of X and y
    with pytest.raises(IndexError, match="columns index out of bounds"):
        category_balance_augment(np.zeros((3, 2)), np.zeros(5), columns=4)
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        category_balance_augment(np.zeros((3, 2)), np.zeros(5), columns=1)
    with pytest.raises(ValueError, match="0 sample"):
        category_balance_augment(np.zeros((0, 2)), np.zeros(0), columns=1)
    # y is checked by scikit-learn's own rules
    with pytest.raises(ValueError, match="NaN"):
        category_balance_augment(np.zeros((3, 2)), [1.0, np.nan, 2.0], columns=1)


def test_without_parameter_validation():
    X = np.array([[0], [1], [0]])
    with sklearn.config_context(skip_parameter_validation=True):
        _, _, w = category_balance_augment(X, np.arange(3), columns=0, sample_weight_mode="GENERATE")
        np.testing.assert_array_equal(w, [1.0, 2.0, 1.0])
        with pytest.raises(ValueError, match="^" + MODE_MESSAGE.replace("{", r"\{").replace("}", r"\}") + "$"):
            category_balance_augment(X, np.arange(3), columns=0, sample_weight_mode="consume")
        with pytest.raises(ValueError, match="NaN"):
            category_balance_augment(X, np.arange(3), columns=0, balance_strength=float("nan"))


@pytest.mark.parametrize("strength, exc", [(1e308, OverflowError), (1e15, (MemoryError, ValueError))])
def test_huge_targets_fail_cleanly(strength, exc):
    X = np.array([[0], [1], [0]])
    with pytest.raises(exc):
        category_balance_augment(X, np.arange(3), columns=0, balance_strength=strength)
    # generate mode needs no rows: the weight is just large
    if strength < 1e300:
        _, _, w = category_balance_augment(X, np.arange(3), columns=0, balance_strength=strength,
                                           sample_weight_mode="generate")
        assert w[1] == math.ceil(2 * strength)


@pytest.mark.parametrize("X, y, exc", [
    (np.zeros((3, 2, 2)), np.zeros(3), ValueError),
    (np.array([["a", "b"], ["c", "d"]]), np.zeros(2), None),
    (np.array([[1.0, np.inf], [2.0, 0.0]]), np.zeros(2), ValueError),
    (np.array([[1e308, 0.0], [-1e308, 1.0]]), np.array([1e308, -1e308]), None),
    ([[1, 2], [3]], [1, 2], ValueError),
    ("abc", [1, 2, 3], InvalidParameterError),
])
def test_hostile_inputs(X, y, exc):
    if exc is None:
        Xa, ya, _ = category_balance_augment(X, y, columns=0, random_state=0)
        assert len(Xa) == len(ya)
    else:
        with pytest.raises(exc):
            category_balance_augment(X, y, columns=0)


def test_names_are_looked_up_at_call_time(monkeypatch):
    seen = []
    original = cb._resolve_columns_and_groups

    def spy(X, columns):
        seen.append(columns)
        return original(X, columns)

    monkeypatch.setattr(cb, "_resolve_columns_and_groups", spy)
    category_balance_augment(np.zeros((3, 2)), np.zeros(3), columns=[1])
    assert seen == [[1]]
    monkeypatch.setattr(cb, "check_X_y", lambda *a, **k: (_ for _ in ()).throw(RuntimeError("patched")))
    with pytest.raises(RuntimeError, match="patched"):
        category_balance_augment(np.zeros((3, 2)), np.zeros(3), columns=[1])


def test_resolution_by_its_module_path():
    from brel.augmentation._category_balance_augmentation import _resolve_columns_and_groups

    result = _resolve_columns_and_groups(np.array([[1, 2], [1, 3]]), 0)
    assert isinstance(result, tuple) and len(result) == 3
    assert len(result[2]) == 2 and result[2][0] == result[2][1]


# ---------------------------------------------------------------- meta-estimators

FIT_LOG = []


class Spy(RegressorMixin, BaseEstimator):
    """Records every fit call; optionally refuses sample_weight or fails."""

    def __init__(self, weighted=True, fail=None):
        self.weighted = weighted
        self.fail = fail

    def fit(self, X, y, sample_weight=None, **params):
        FIT_LOG.append({"X": X, "y": y, "sample_weight": sample_weight, "params": params})
        if self.fail is not None:
            raise self.fail("inner")
        if sample_weight is not None and not self.weighted:
            raise TypeError("no weights")
        self.n_ = len(y)
        return self

    def predict(self, X):
        return np.zeros(len(X))


class SpyClassifier(ClassifierMixin, Spy):
    pass


@pytest.fixture(autouse=True)
def clear_log():
    FIT_LOG.clear()


WRAPPERS = [CategoryBalanceAugmentedRegressor, CategoryBalanceAugmentedClassifier]


@pytest.mark.parametrize("cls", WRAPPERS)
def test_constructor(cls):
    import inspect

    est = Ridge()
    with pytest.raises(TypeError):
        cls(est)
    with pytest.raises(TypeError):
        cls(est, "g")
    w = cls(est, columns="g")
    assert w.get_params(deep=False) == {
        "estimator": est, "columns": "g", "balance_strength": 1.0, "sample_weight_mode": "passthrough",
        "shuffle": True, "random_state": None, "store_augmented": False}
    params = inspect.signature(cls).parameters
    assert [p.kind.name for p in params.values()][1:] == ["KEYWORD_ONLY"] * 6
    assert params["balance_strength"].annotation == "float"
    assert not hasattr(cls, "_parameter_constraints")
    assert [b.__name__ for b in cls.__bases__] == [
        "RegressorMixin" if cls is WRAPPERS[0] else "ClassifierMixin", "UnwrapMetaEstimatorMixin", "BaseEstimator"]
    assert clone(w).columns == "g"


@pytest.mark.parametrize("cls", WRAPPERS)
def test_passthrough_fit(cls):
    X = np.column_stack([_G, np.arange(12)])
    y = _G.copy()
    w = cls(Spy(), columns=0, random_state=3, store_augmented=True)
    assert w.fit(X, y, sample_weight=np.ones(12), extra=1) is w
    Xa, ya, _ = category_balance_augment(X, y, columns=0, random_state=3)
    (call,) = FIT_LOG
    assert call["sample_weight"] is None and call["params"] == {"extra": 1}
    np.testing.assert_array_equal(call["X"], Xa)
    assert call["X"] is w.augmented_X_ and call["y"] is w.augmented_y_
    assert w.n_features_in_ == 2 and w.column_names_ is None and w.column_indexes_ == [0]
    assert not hasattr(w, "n_outputs_")
    assert w.unwrap() is w.estimator_


@pytest.mark.parametrize("cls", WRAPPERS)
def test_generate_fit_sees_every_column(cls):
    X = np.column_stack([_G, np.arange(12)]).astype(float)
    w = cls(Spy(), columns=0, sample_weight_mode="generate")
    w.fit(X, _G, sample_weight=np.full(12, 2.0))
    (call,) = FIT_LOG
    assert call["X"] is X
    np.testing.assert_array_equal(call["sample_weight"],
                                  2.0 * category_balance_augment(X, _G, columns=0, sample_weight_mode="generate")[2])
    assert not hasattr(w, "augmented_X_")


def test_generate_fit_then_predict():
    rng = np.random.RandomState(0)
    g = rng.choice(3, size=60, p=[0.7, 0.2, 0.1])
    X = np.column_stack([g, rng.rand(60)])
    y = X[:, 1] * 2 + g
    w = CategoryBalanceAugmentedRegressor(LinearRegression(), columns=0, sample_weight_mode="generate").fit(X, y)
    assert w.estimator_.n_features_in_ == 2
    np.testing.assert_allclose(w.predict(X), y, atol=1e-9)


@pytest.mark.parametrize("cls", WRAPPERS)
def test_unweighted_retry(cls):
    X = np.column_stack([_G, np.arange(12)])
    w = cls(Spy(weighted=False), columns=0, sample_weight_mode="generate").fit(X, _G, k=2)
    assert [c["sample_weight"] is None for c in FIT_LOG] == [False, True]
    assert [c["params"] for c in FIT_LOG] == [{"k": 2}, {"k": 2}]
    assert w.estimator_.n_ == 12
    FIT_LOG.clear()
    with pytest.raises(ValueError, match="inner"):
        cls(Spy(fail=ValueError), columns=0).fit(X, _G)
    assert len(FIT_LOG) == 1
    FIT_LOG.clear()
    with pytest.raises(TypeError, match="inner") as info:
        cls(Spy(fail=TypeError), columns=0).fit(X, _G)
    assert len(FIT_LOG) == 2 and isinstance(info.value.__context__, TypeError)
    FIT_LOG.clear()
    with pytest.raises(InvalidParameterError):
        cls(Spy(fail=InvalidParameterError), columns=0).fit(X, _G)
    assert len(FIT_LOG) == 2


def test_weights_only_in_exact_generate_mode():
    X = np.column_stack([_G, np.arange(12)])
    with sklearn.config_context(skip_parameter_validation=True):
        CategoryBalanceAugmentedClassifier(Spy(), columns=0, sample_weight_mode="GENERATE").fit(X, _G)
    assert FIT_LOG[0]["sample_weight"] is None and FIT_LOG[0]["X"].shape == (12, 2)


def test_table_fit_and_predict():
    X = _frame()
    y = pd.Series(X["k"].to_numpy() * 1.0)
    w = CategoryBalanceAugmentedRegressor(Spy(), columns="g", store_augmented=True, random_state=0).fit(X, y)
    assert isinstance(w.augmented_X_, pd.DataFrame) and isinstance(FIT_LOG[0]["X"], pd.DataFrame)
    assert w.column_names_ == ["g"] and w.column_indexes_ == [1]
    assert list(w.feature_names_in_) == list(X.columns)
    FIT_LOG.clear()
    # generate mode: the augmentation hands back the validated array, and the inner
    # estimator is fitted on the caller's table itself, the same rows in the same order.
    w = CategoryBalanceAugmentedRegressor(Spy(), columns=["g"], sample_weight_mode="generate",
                                          store_augmented=True).fit(X, y)
    assert FIT_LOG[0]["X"] is X and isinstance(w.augmented_X_, np.ndarray)


def test_fit_failures_and_partial_state():
    X = np.column_stack([_G, np.arange(12)])
    w = CategoryBalanceAugmentedClassifier(Spy(), columns=None)
    with pytest.raises(TypeError, match="not iterable"):
        w.fit(X, _G)
    assert w.n_features_in_ == 2 and not hasattr(w, "column_names_")
    w = CategoryBalanceAugmentedClassifier(Spy(), columns=5)
    with pytest.raises(IndexError, match="columns index out of bounds"):
        w.fit(X, _G)
    w = CategoryBalanceAugmentedClassifier(Spy(), columns=0, balance_strength=-1)
    with pytest.raises(InvalidParameterError):
        w.fit(X, _G)
    assert w.column_indexes_ == [0] and not hasattr(w, "estimator_")
    with pytest.raises(NotFittedError):
        w.predict(X)
    with pytest.raises(ValueError):
        CategoryBalanceAugmentedClassifier(Spy(), columns=0).fit(X, np.ones((12, 2)))


def test_predict_delegates_without_checks():
    X = np.column_stack([_G, np.arange(12)]).astype(float)
    w = CategoryBalanceAugmentedRegressor(Spy(), columns=0).fit(X, _G * 1.0)
    assert w.predict(np.zeros((3, 7))).shape == (3,)
    X_nan = X.copy()
    X_nan[0, 0] = np.nan
    CategoryBalanceAugmentedRegressor(Spy(), columns=0).fit(X_nan, _G * 1.0)


def test_classifier_on_imbalanced_categories():
    rng = np.random.RandomState(0)
    g = rng.choice(["big", "small"], size=200, p=[0.9, 0.1])
    X = pd.DataFrame({"g": g, "x": rng.rand(200)})
    y = (g == "small").astype(int)
    est = make_pipeline(StandardScaler(), LogisticRegression())
    X_num = pd.DataFrame({"flag": (g == "small").astype(float), "x": X["x"]})
    w = CategoryBalanceAugmentedClassifier(est, columns="flag", random_state=0, store_augmented=True).fit(X_num, y)
    assert (w.augmented_y_ == 1).sum() == (w.augmented_y_ == 0).sum()
    assert w.score(X_num, y) == 1.0


def test_in_pipeline_grid_search_and_pickle():
    rng = np.random.RandomState(0)
    g = rng.choice(3, size=90, p=[0.6, 0.3, 0.1])
    X = np.column_stack([g, rng.rand(90)])
    y = X[:, 1] + g
    wrapper = CategoryBalanceAugmentedRegressor(Ridge(), columns=0, random_state=0)
    search = GridSearchCV(wrapper, {"balance_strength": [0.5, 1.0], "sample_weight_mode": ["passthrough", "generate"]},
                          cv=3).fit(X, y)
    assert search.best_estimator_.columns == 0
    pipe = make_pipeline(StandardScaler(), CategoryBalanceAugmentedRegressor(Ridge(), columns=0)).fit(X, y)
    assert pipe.predict(X).shape == (90,)
    fitted = CategoryBalanceAugmentedClassifier(LogisticRegression(), columns=0, random_state=1).fit(X, g)
    again = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(again.predict(X), fitted.predict(X))
    assert again.column_indexes_ == [0]
