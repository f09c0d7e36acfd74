// Where the CD-ROM controller meets CD audio: XA-ADPCM sectors of a data read and CD-DA playback
// are decoded by the sound side, which registers here. The controller owns the audio state (it is
// part of its state image) and hands it to every call; without a registration no XA sector is
// taken, CD-DA does not advance and there is no CD-audio ring to reset.
#pragma once

#include <cstdint>

#include "spu/stereo_frame.h"

struct CdromAudioState {
    uint32_t xa_stream_active;
    uint8_t xa_stream_file, xa_stream_channel, xa_stream_coding;  // 0xFF after a reset
    int32_t xa_hist_l[2];  // [0] last decoded sample, [1] the one before
    int32_t xa_hist_r[2];
    uint32_t cdda_playing;
    int32_t cdda_track;  // 1-based
    int32_t cdda_lba;    // next sector to play
    int32_t cdda_delay;  // cycles until it
    uint32_t cdda_data_end_pending;
    uint64_t cdda_sectors_played;
};

// The controller's settings that audio decoding reads.
struct CdromAudioControls {
    uint8_t mode_reg;
    uint8_t cd_muted;
    uint8_t filter_file, filter_channel;
    uint8_t cd_decode_vol[4];  // left->left, left->right, right->left, right->right; 0x80 = unity
};

// Raw bytes 15..19 of a fetched sector (the XA fields are 0 unless the mode byte is 2).
struct CdromXaSubheader {
    uint8_t mode, file, channel, submode, coding;
};

struct CdromAudioPort {
    // A fetched sector with its raw 2352 bytes; non-zero when XA playback took it (it then never
    // reaches the sector ring).
    int (*xa_offer)(CdromAudioState* state, const CdromAudioControls* controls, const uint8_t* raw,
                    int32_t lba, const CdromXaSubheader* subheader);
    // CD-DA playback for the elapsed cycles; called on every advance of the controller.
    // Does nothing while no CD-DA plays: device service then leaves the controller unstepped.
    void (*cdda_step)(CdromAudioState* state, const CdromAudioControls* controls, int32_t elapsed);
    // Empties the sound processor's CD-audio ring.
    void (*ring_reset)();
    // The ring's frames not yet played, oldest first, at most `max`; and the ring made to hold
    // exactly the given frames. The state image carries them, so a loaded state plays on with
    // the CD audio that was buffered when it was saved.
    uint32_t (*ring_unread)(StereoFrame* out, uint32_t max) = nullptr;
    void (*ring_restore)(const StereoFrame* frames, uint32_t count) = nullptr;
};

// The port is copied; null removes it.
void cdrom_register_audio(const CdromAudioPort* port);

// The XA-ADPCM and CD-DA decoders, whose frames go to the sound processor's CD-audio ring. The
// SPU registers them when it starts.
const CdromAudioPort* cdrom_audio_decoder();
