"""romforge: read, edit and save set-top-box flash images from Python.

    import romforge
    with romforge.Image.open("flash.bin") as image:
        for part in image.partitions:
            print(part.name, part.fs_type, part.total_size)
        data = image.read("ROOT/etc/version")

Library failures raise romforge.Error (or a subclass) with the library's reason.
"""
from ._core import (  # noqa: F401
    ArgumentError,
    Error,
    FormatError,
    HostIOError,
    Image,
    NotFoundError,
    OperationError,
    OutOfMemoryError,
    Partition,
    Stat,
    UnsupportedError,
    build_cramfs,
    build_minifs,
    build_squashfs,
    set_quiet,
    version,
)

__all__ = [
    "ArgumentError", "Error", "FormatError", "HostIOError", "Image", "NotFoundError",
    "OperationError", "OutOfMemoryError", "Partition", "Stat", "UnsupportedError",
    "build_cramfs", "build_minifs", "build_squashfs", "set_quiet", "version",
]
