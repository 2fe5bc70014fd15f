"""Reads EXR images for the player's background plates.

read_exr_linear(path) returns the image as a float32 array of shape height x width x channels with
at least three channels (red, green, blue, then alpha when the file has it), linear as stored.
"""

import numpy as np
import OpenImageIO as oiio


def read_exr_linear(path):
    source = oiio.ImageInput.open(path)
    if source is None:
        raise IOError("cannot open %s: %s" % (path, oiio.geterror()))
    try:
        spec = source.spec()
        pixels = source.read_image(0, 0, 0, spec.nchannels, oiio.FLOAT)
    finally:
        source.close()
    if pixels is None or spec.width < 1 or spec.height < 1 or spec.nchannels < 1:
        raise IOError("cannot read the pixels of %s" % path)
    image = np.asarray(pixels, dtype=np.float32).reshape(spec.height, spec.width, spec.nchannels)
    if spec.nchannels < 3:
        image = np.repeat(image[:, :, :1], 3, axis=2)
    return image
