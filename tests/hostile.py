"""Hostile little argument objects: conversions that raise, lie or run code of their own.

Shared by the argument tests and the fuzzing child (tests/fuzz_child.py), which imports this
module from its own directory.
"""


class Hostile(Exception):
    """What the hostile argument objects raise; the module must let it through unchanged."""


class Index:
    """An object whose __index__ gives `value`, which may be no int at all."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    """An object whose __index__ raises `kind(text)`, by default a Hostile."""

    def __init__(self, kind=Hostile, text="__index__"):
        self.kind, self.text = kind, text

    def __index__(self):
        raise self.kind(self.text)


class Float:
    """An object whose __float__ gives `value`, which may be no float at all."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class RaisingFloat:
    """An object whose __float__ raises `kind(text)`, by default a Hostile."""

    def __init__(self, kind=Hostile, text="__float__"):
        self.kind, self.text = kind, text

    def __float__(self):
        raise self.kind(self.text)


class CausedFloat:
    """An object whose __float__ raises a TypeError caused by a KeyError."""

    def __float__(self):
        try:
            raise KeyError("root")
        except KeyError as e:
            raise TypeError("with cause") from e


class Seq:
    """A sequence of items whose __len__, __getitem__ and __iter__ may raise `kind` or lie."""

    def __init__(self, items, length=None, len_raises=False, getitem_raises=False, iter_raises=False,
                 kind=Hostile):
        self.items = list(items)
        self.length = length
        self.len_raises = len_raises
        self.getitem_raises = getitem_raises
        self.iter_raises = iter_raises
        self.kind = kind

    def __len__(self):
        if self.len_raises:
            raise self.kind("__len__")
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        if self.getitem_raises:
            raise self.kind("__getitem__")
        return self.items[i]

    def __iter__(self):
        if self.iter_raises:
            raise self.kind("__iter__")
        return iter(self.items)

    def __repr__(self):
        return f"Seq({self.items!r}, length={self.length!r}, len_raises={self.len_raises}, " \
               f"getitem_raises={self.getitem_raises}, iter_raises={self.iter_raises})"


class Text(str):
    pass


class RaisingStr(str):
    def __str__(self):
        raise Hostile("__str__")


class LyingStr(str):
    def __str__(self):
        return "something else"


class NotPrintable:
    def __init__(self, kind=Hostile):
        self.kind = kind

    def __str__(self):
        raise self.kind("__str__")


class UnrepresentableError(Exception):
    """An exception whose __repr__ raises `kind("__repr__")`."""

    def __init__(self, kind=Hostile):
        super().__init__("unrepresentable")
        self.kind = kind

    def __repr__(self):
        raise self.kind("__repr__")


def with_raising_type_attribute(name, kind=Hostile, base=object):
    """An instance of a new class `Raising` (derived from `base`) whose attribute `name`, read on
    the class, raises `kind(name)`."""

    class Meta(type):
        def __getattribute__(cls, attribute):
            if attribute == name:
                raise kind(attribute)
            return super().__getattribute__(attribute)

    return Meta("Raising", (base,), {})()
