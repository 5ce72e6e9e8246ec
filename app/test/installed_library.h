#pragma once
// A library folder for catalogue tests: installed items written to its index, each with its main
// file present (or not) in the item's folder.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <memory>

#include "app/catalog/hf_catalog.h"

namespace yarvel::app::test {

class InstalledLibrary {
 public:
  // An item of `source` named `name` whose main file "<name>/main.usd" is written unless
  // `present` is false; its title is `title`.
  InstalledLibrary& item(const QString& source, const QString& name, const QString& title,
                         bool present = true) {
    const QString main = name + "/main.usd";
    if (present) write(source + '/' + main, "#usda 1.0\n");
    records_.append(QJsonObject{{"source", source},
                                {"name", name},
                                {"title", title},
                                {"mainUSD", main},
                                {"files", QJsonArray{QJsonObject{{"path", main}, {"size", 10}}}}});
    return *this;
  }
  // Any record, as the index holds it.
  InstalledLibrary& record(const QJsonObject& record) {
    records_.append(record);
    return *this;
  }
  // A file below the library root.
  void write(const QString& path, const QByteArray& bytes) {
    const QString file = folder_.filePath(path);
    QDir().mkpath(QFileInfo(file).path());
    QFile out(file);
    out.open(QIODevice::WriteOnly);
    out.write(bytes);
  }
  QString root() const { return folder_.path(); }
  // The catalogue as it reads the index written so far.
  std::unique_ptr<catalog::HFCatalog> catalog() const {
    QFile index(folder_.filePath("installed.json"));
    index.open(QIODevice::WriteOnly);
    index.write(QJsonDocument(records_).toJson());
    index.close();
    return std::make_unique<catalog::HFCatalog>(folder_.path());
  }

 private:
  QTemporaryDir folder_;
  QJsonArray records_;
};

}  // namespace yarvel::app::test
