// Completing a compressed destination format from what its encoder can do,
// as the platform's format information service does.
#pragma once

#include "export/audio/stream_description.h"

// AAC or FLAC with its sample rate and channel count set: fails with
// 'fmt?' when the encoder is missing or cannot take the sample rate.
OSStatus completeFormatInformation(AudioStreamBasicDescription& format);
