// Decoding provider audio (MP3 or linear PCM) into a 44100 Hz 16-bit WAV.
#pragma once

void decodeProviderAudio(const char* inputPath, const char* outputPath);
