#pragma once
// Makes a fragmented MP4 whose last writes failed consistent again.
//
// The writer keeps a fragment's samples in memory and writes the fragment
// (its moof, then its mdat) when the next keyframe comes or at the close. A
// disk that fills part-way through leaves a last fragment whose index names
// samples with some or all of their bytes missing, or a box cut inside its
// header; players and the audio merge then meet a broken last picture. The
// repair keeps every complete sample: the last fragment's run is shortened
// to the samples whose bytes are all in the file, its mdat is sized to them,
// and the file is cut there. Whatever cannot be read as this writer's layout
// (one track fragment with one run per moof) is cut back whole to the end of
// the last complete fragment, which always plays on its own.
//
// Threads: a plain function on the caller's thread; the caller must be the
// only writer of the file.

#include <QString>
#include <QtGlobal>

namespace velmarinth::recording::dx {

struct FragmentedMp4Repair {
    bool ok = false;       // the file is consistent now (also when nothing needed doing)
    bool changed = false;  // bytes were rewritten or cut
    qint64 sizeBefore = 0;
    qint64 sizeAfter = 0;
    int samplesKept = 0;   // of the shortened last fragment (0 when it was dropped whole)
    int samplesDropped = 0;
    QString detail;        // what was done, or why the file could not be changed
};

FragmentedMp4Repair repairFragmentedMp4(const QString &path);

// Whether the fragment runs ("trun" boxes) the file holds anywhere outside
// its sample data (mdat) name, together, no more samples than the file has
// bytes (a sample takes at least one) plus what one fragment holds
// (100,000: a take cut inside its last fragment names samples it lost).
// Runs claiming more cannot describe this file, and a demuxer reserves an
// index entry for every sample claimed: a file of a few hundred bytes could
// make it take gigabytes. The boxes are searched for runs byte by byte, not
// by their children's sizes, which a demuxer does not hold a run to either.
bool fragmentRunsFitFile(const QString &path);

} // namespace velmarinth::recording::dx
