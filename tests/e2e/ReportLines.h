#pragma once

// The command line's --report record read back with Qt's JSON reader (one that is not ours), for
// the end-to-end tests that check it.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace sonnetrix::test {

// Every line of the record as a JSON object; a line that is not one fails the calling test.
inline std::vector<QJsonObject> ReportLines(const std::string& path) {
  std::vector<QJsonObject> lines;
  std::istringstream in(ReadFileBytes(path));
  for (std::string line; std::getline(in, line);) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    EXPECT_TRUE(document.isObject()) << line;
    lines.push_back(document.object());
  }
  return lines;
}

// A text field of a record line.
inline std::string Str(const QJsonObject& object, const char* key) {
  return object.value(key).toString().toStdString();
}

}  // namespace sonnetrix::test
