// Reopening a converted file to check that it holds what was asked for.
#pragma once

#include "export/audio/file_url.h"
#include "export/audio/stream_description.h"

void verifyConvertedAudio(const FileURL& url, uint32_t expectedFormatID, const AudioStreamBasicDescription& input);
