import QtQuick
import QtQuick3D
import Yarvel.Studio

// The 3D view: the scene's entities under the turned root, the camera, the sun and fill lights
// and the image-based light. Input and queries are the host's.
RealityViewHost {
    id: host
    objectName: "realityView"

    View3D {
        id: view
        anchors.fill: parent

        environment: SceneEnvironment {
            backgroundMode: SceneEnvironment.Color
            clearColor: host.backgroundColor
            lightProbe: Texture { source: "qrc:/qt/qml/Yarvel/Studio/environment/studio_sky.ktx" }
            probeExposure: host.probeExposure
            antialiasingMode: SceneEnvironment.MSAA
            antialiasingQuality: SceneEnvironment.Medium
        }

        PerspectiveCamera {
            position: host.scene ? host.scene.cameraPosition : Qt.vector3d(0, 0, 0)
            rotation: host.scene ? host.scene.cameraRotation : Qt.quaternion(1, 0, 0, 0)
            fieldOfView: host.scene ? host.scene.cameraFieldOfView : 40
            clipNear: 0.02
            clipFar: 200
        }

        DirectionalLight {
            objectName: "sun"
            rotation: host.sunRotation
            brightness: host.sunBrightness
            color: host.sunColor
            castsShadow: true
            shadowMapQuality: Light.ShadowMapQualityHigh
            shadowMapFar: 12
            shadowBias: 0.002
            shadowFactor: 100
            shadowFilter: 2
        }

        DirectionalLight {
            objectName: "fill"
            visible: host.fillEnabled
            rotation: host.fillRotation
            brightness: host.fillBrightness
            color: host.fillColor
            castsShadow: true
            shadowMapQuality: Light.ShadowMapQualityHigh
            shadowMapFar: 12
            shadowBias: 0.002
            shadowFactor: 30
        }

        Node {
            rotation: host.scene ? host.scene.rootRotation : Qt.quaternion(1, 0, 0, 0)

            Repeater3D {
                model: host.scene ? host.scene.entities : []
                delegate: Node {
                    required property SceneEntity modelData
                    position: modelData.position
                    rotation: modelData.rotation
                    visible: modelData.enabled

                    Model {
                        geometry: host.geometryOf(modelData)
                        position: modelData.meshPosition
                        rotation: modelData.meshRotation
                        scale: modelData.meshScale
                        castsShadows: modelData.castsShadow
                        materials: PrincipledMaterial {
                            baseColor: modelData.baseColor
                            roughness: modelData.roughness
                            metalness: modelData.metalness
                            opacity: modelData.opacity
                            alphaMode: modelData.blended ? PrincipledMaterial.Blend : PrincipledMaterial.Default
                            lighting: modelData.unlit ? PrincipledMaterial.NoLighting : PrincipledMaterial.FragmentLighting
                            baseColorMap: baseColorTexture.textureData ? baseColorTexture : null
                            normalMap: normalTexture.textureData ? normalTexture : null
                            roughnessMap: roughnessTexture.textureData ? roughnessTexture : null
                            roughnessChannel: Material.R
                            metalnessMap: metalnessTexture.textureData ? metalnessTexture : null
                            metalnessChannel: Material.R
                            occlusionMap: occlusionTexture.textureData ? occlusionTexture : null
                            occlusionChannel: Material.R
                        }
                        Texture { id: normalTexture; textureData: host.textureOf(modelData.normalMap, normalTexture); generateMipmaps: true; mipFilter: Texture.Linear }
                        Texture { id: roughnessTexture; textureData: host.textureOf(modelData.roughnessMap, roughnessTexture); generateMipmaps: true; mipFilter: Texture.Linear }
                        Texture { id: metalnessTexture; textureData: host.textureOf(modelData.metalnessMap, metalnessTexture); generateMipmaps: true; mipFilter: Texture.Linear }
                        Texture { id: occlusionTexture; textureData: host.textureOf(modelData.occlusionMap, occlusionTexture); generateMipmaps: true; mipFilter: Texture.Linear }
                        Texture {
                            id: baseColorTexture
                            textureData: host.textureOf(modelData.texture, baseColorTexture)
                            scaleU: modelData.uvScale
                            scaleV: modelData.uvScale
                            generateMipmaps: true
                            mipFilter: Texture.Linear
                        }
                    }
                }
            }
        }
    }
}
