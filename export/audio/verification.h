// Reopening a converted file to check that it holds what was asked for.
#pragma once

#include "export/audio/file_url.h"
#include "export/audio/output_formats.h"
#include "export/audio/stream_description.h"

// The file is read back as the container it was written in.
void verifyConvertedAudio(const FileURL& url, const OutputFormat& format, const AudioStreamBasicDescription& input);
