#pragma once

// The state of a running MP4 export of the camera path. It exists exactly while an export runs.

struct VideoExportState {};
