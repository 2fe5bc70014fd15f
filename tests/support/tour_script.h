#pragma once

// The input script of a visitor's tour of the bundled sample, in script seconds after the first frame
// (the script's clock stands still during a load and never runs ahead of the wall clock): rest until
// the idle denoiser's image shows, walk from the Entrance toward the middle of the window (0.49 to the
// right of the Entrance camera's view and 0.87 along it), switch to the evening mood, select the
// Window camera, save a view, export the camera path of the two cameras, rest again and take a still.

namespace testsupport {

inline constexpr const char* kTourScript =
    "6.0 speed 4\n"
    "9.0 walk on\n"
    "9.2 fly 0.49 0.87 0 4\n"
    "14.0 walk off\n"
    "14.2 mood Evening\n"
    "15.6 camera Window\n"
    "16.6 saveview Tour stop\n"
    "19.8 videoadd Entrance\n"
    "19.8 videoadd Window\n"
    "19.8 videoduration 0 0.5\n"
    "19.9 videoexport tour.mp4 320 2\n"
    "36.0 screenshot still.png\n"
    "36.2 quit\n";

}  // namespace testsupport
